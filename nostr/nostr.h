// NIP-05 answers on "/.well-known/nostr.json".
#pragma once

#include "platform/http/message.h"

namespace hg {

void handleNip05(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
