// Nostr relay connections over ws:// and wss:// (TLS with SNI and
// certificates verified against the system's roots). Blocking calls with
// deadlines: every connection runs on the process's one relay loop
// (relayLoop() in relay_async.h) while its caller waits without a
// descriptor of its own, so a waiting call holds its socket and nothing
// else, and is never held past its deadline. A call made while a request's
// cancellation token is current (platform/exec/cancel.h) ends with
// exec::kCancelledText when the token fires, and the connection is closed.
// Incoming messages are capped at kMaxMessage bytes; a relay that sends
// more is disconnected.
// Thread safety: a RelayConnection is used by one thread at a time; any
// number of connections may exist at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/nostr/event.h"

namespace hg::nostr {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;

struct Filter {
  std::vector<std::string> ids;
  std::vector<std::string> authors;
  std::vector<int> kinds;
  // Single-letter tag filters: {"p", {...}} is written as "#p".
  std::map<std::string, std::vector<std::string>> tags;
  int64_t since = 0;  // 0: no since member
  int limit = 0;      // 0: no limit member
};

class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  // Sends the event and waits for the relay's OK for its id: success on
  // acceptance; an error carrying the relay's message on refusal, on the
  // deadline, or when the connection ends first.
  virtual Result<void> publish(const Event& e, Clock::time_point deadline) = 0;
  // Subscribes and delivers, until the deadline or the connection's end,
  // every event that matches the filters and whose signature verifies. End
  // of stored events does not end it. Returns the events in arrival order
  // (at most maxEvents are kept).
  virtual Result<std::vector<Event>> collect(const std::vector<Filter>& filters, Clock::time_point deadline,
                                             std::size_t maxEvents = 1000) = 0;
  virtual void close() = 0;
};

// Connects (TCP, TLS for wss, WebSocket handshake) before the deadline.
Result<std::unique_ptr<RelayConnection>> connectRelay(std::string_view url, Clock::time_point deadline);

}  // namespace hg::nostr
