// Publishing one event to relays: the caller's relays then the configured
// ones (runtime().s.Relays; one trailing "/" removed, empty and repeated
// entries dropped), signed with the server key, with the runtime's
// publishTiming, at most 20 relays at once, three attempts each.
// Blocks its caller until every relay has accepted or been given up on;
// never call it from a request handler or an io thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/nostr/event.h"

namespace hg {

// Returns how many relays accepted the event.
std::size_t publishNostrEvent(const std::vector<std::string>& relays, const nostr::Event& event);

// The merged relay list (exposed for tests).
std::vector<std::string> mergeRelays(const std::vector<std::string>& callerRelays,
                                     const std::vector<std::string>& configured);

}  // namespace hg
