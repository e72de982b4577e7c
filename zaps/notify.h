// Payment notifications: one NIP-04 direct message (kind 4) from the server
// key to a user, published to the configured relays only.
// Blocks until publishing returns; the watcher runs it on a task of its own.
#pragma once

#include <string>

namespace hg {

// recipient: npub text or 64 hex digits.
void sendMessage(const std::string& recipient, const std::string& message);

}  // namespace hg
