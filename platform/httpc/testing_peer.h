// Kept for the tests that still include it by this name: the Node peer
// helpers now live in tests/support/node_peer.h.
#pragma once

#include "tests/support/node_peer.h"
