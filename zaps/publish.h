// Publishing one event to relays, signed with the server key of rt, with
// rt.publishTiming (both read when the call starts). Two groups of relays,
// each with its own slots, so neither can delay the other:
// - the configured relays (rt.s.Relays), started first: at most 20
//   at once, three attempts each;
// - the relays the caller names (those of a zap request, outside input):
//   distinct ws:// and wss:// URLs not configured already, at most
//   kMaxCallerRelays of them, at most kCallerRelayConnections connections
//   for the whole publication, time-outs of at most kCallerRelayTimeout,
//   under BLOCK_PRIVATE_ADDRESSES (core/outbound.h), and at most
//   kSharedCallerRelayConnections such connections open in the process at
//   once (the others wait their turn).
// Every step waits on the relay loop (nostr::relayLoop()) and holds no
// thread. The callback form of publishNostrEventAsync returns at once; the
// coroutine form suspends its caller, holding no thread, until every relay
// has accepted or been given up on.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "platform/nostr/event.h"

namespace hg {

inline constexpr std::size_t kMaxCallerRelays = 20;
inline constexpr std::size_t kCallerRelayConnections = 30;
inline constexpr std::chrono::milliseconds kCallerRelayTimeout{3000};
inline constexpr std::size_t kSharedCallerRelayConnections = 128;

// Called once, on the relay loop's thread, with how many relays accepted the
// event; configuredAccepted counts those of the configured group. It must
// not block.
struct Published {
  std::size_t accepted = 0;
  std::size_t configuredAccepted = 0;
};
void publishNostrEventAsync(const Runtime& rt, const std::vector<std::string>& relays, const nostr::Event& event,
                            std::function<void(Published)> done);

// The same as a coroutine: resumes on its own executor with the counts.
boost::asio::awaitable<Published> publishNostrEventAsync(const Runtime& rt, std::vector<std::string> relays,
                                                         nostr::Event event);

// The merged relay list: one trailing "/" removed, empty and repeated
// entries dropped, first occurrence kept (exposed for tests).
std::vector<std::string> mergeRelays(const std::vector<std::string>& callerRelays,
                                     const std::vector<std::string>& configured);

// The two groups a publication contacts (exposed for tests).
struct RelayGroups {
  std::vector<std::string> configured;  // the configured relays, merged
  std::vector<std::string> caller;      // the capped caller group
};
RelayGroups relayGroups(const std::vector<std::string>& callerRelays, const std::vector<std::string>& configured);

}  // namespace hg
