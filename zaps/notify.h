// Payment notifications: one NIP-04 direct message (kind 4) from the server
// key to a user, published to the configured relays only.
// sendMessageAsync returns at once and calls done when publishing has ended
// (on the relay loop's thread, or at once when the message cannot be made;
// done must not block). sendMessage blocks until then: never on an io thread.
#pragma once

#include <functional>
#include <string>

namespace hg {

// recipient: npub text or 64 hex digits.
void sendMessageAsync(const std::string& recipient, const std::string& message, std::function<void()> done);
void sendMessage(const std::string& recipient, const std::string& message);

}  // namespace hg
