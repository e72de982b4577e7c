// A store that times every operation of the store it wraps into the
// server's store-latency histograms. Behaviour is the wrapped store's.
// Thread safety: as the wrapped store.
#pragma once

#include <memory>

#include "platform/kv/kv.h"

namespace hg {

std::unique_ptr<kv::Store> meteredStore(std::unique_ptr<kv::Store> inner);

}  // namespace hg
