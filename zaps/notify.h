// Payment notifications: one NIP-04 direct message (kind 4) from the server
// key to a user, published to the configured relays only.
// Publishing is a coroutine that holds no thread while relays answer.
// The watcher builds a message once (makeMessage), keeps it, and publishes
// that same event (publishMessage), so that a re-send is never a second
// message.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/runtime.h"
#include "platform/base/result.h"
#include "platform/nostr/event.h"

namespace hg {

// The encrypted, signed message to recipient (npub text or 64 hex digits),
// created now. Fails, with one log line written here, when the server has
// no Nostr key, the recipient is no key or encryption fails.
Result<nostr::Event> makeMessage(const std::string& recipient, const std::string& message,
                                 const std::string& serverKey);
// Publishes a message built by makeMessage to the configured relays and
// logs it; true when a relay accepted it.
boost::asio::awaitable<bool> publishMessage(const Runtime& rt, nostr::Event message);

}  // namespace hg
