// Asynchronous relay connections, the building block of relay.h: every
// operation runs on a caller-owned io_context and reports exactly once
// through its completion, at the latest when its deadline passes (a timer
// aborts what is still pending). Many connections may share one io_context,
// so one thread can drive any number of relays at once.
// One operation at a time per connection: connect, then publish or collect
// as often as wanted, then close. Beside them, an open connection carries
// any number of long-lived subscriptions (stream), each delivering its
// events as they arrive, until unstream, CLOSED or the connection's end. After a failed connect, a deadline inside
// connect, or the end of the connection, only close is useful.
// Host names are resolved on a short-lived thread of its own, so a slow name
// server never holds the io_context or its owner past a deadline.
// Thread safety: a connection is used only from its io_context's thread.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/nostr/event.h"
#include "platform/nostr/relay.h"

namespace hg::nostr {

// Largest total size of event contents that one collection keeps.
inline constexpr std::size_t kMaxCollectBytes = 16 * 1024 * 1024;

class AsyncRelay {
 public:
  using Done = std::function<void(Result<void>)>;
  using Collected = std::function<void(Result<std::vector<Event>>)>;
  virtual ~AsyncRelay() = default;
  virtual void connect(std::string_view url, Clock::time_point deadline, Done done) = 0;
  virtual void publish(const Event& e, Clock::time_point deadline, Done done) = 0;
  virtual void collect(const std::vector<Filter>& filters, Clock::time_point deadline, std::size_t maxEvents,
                       Collected done) = 0;
  // Sends the closing handshake and waits for it until the deadline, then
  // closes the socket in any case.
  virtual void close(Clock::time_point deadline, std::function<void()> done) = 0;

  // A long-lived subscription under subId on an open connection: every event
  // that matches the filters and whose id and signature verify goes to
  // onEvent, the end of stored events to onEose, the relay's CLOSED (with
  // its message) to onClosed, which also ends the subscription. Handlers run
  // on the io_context's thread and must not block. Fails (false) when the
  // connection is not open.
  struct Stream {
    std::function<void(Event)> onEvent;
    std::function<void()> onEose;
    std::function<void(const std::string&)> onClosed;
  };
  virtual bool stream(const std::string& subId, const std::vector<Filter>& filters, Stream handlers) = 0;
  // Ends the subscription (CLOSE is sent while the connection is open).
  virtual void unstream(const std::string& subId) = 0;
  // Called once, with the reason, when an open connection ends for any
  // cause other than close (the relay, the network, an oversized message).
  virtual void onEnded(std::function<void(const std::string&)> handler) = 0;
};

// The process's relay loop: one io_context run by one thread for the rest of
// the process (one epoll set, eventfd and timer descriptor for every relay
// connection). Blocking connections (relay.h) and event publication run
// their sessions here; handlers posted to it must never block.
const std::shared_ptr<boost::asio::io_context>& relayLoop();

// What a connection may connect to. When allowAddress is set, every resolved
// address is checked before a socket is opened to it, and only accepted ones
// are tried: a relay whose every address is refused fails to connect with
// "destination address not allowed".
struct RelayOptions {
  std::function<bool(const sockaddr*, socklen_t)> allowAddress;
};

// The io_context must be owned by a shared_ptr: a pending name look-up keeps
// it alive until the look-up returns.
std::shared_ptr<AsyncRelay> makeAsyncRelay(const std::shared_ptr<boost::asio::io_context>& ioc,
                                           RelayOptions options = {});

// A relay URL split into its parts; ws:// and wss:// only.
struct RelayUrl {
  bool tls = false;
  std::string host;    // without brackets for IPv6
  std::string port;
  std::string target;  // path and query, at least "/"
};
Result<RelayUrl> parseRelayUrl(std::string_view url);

// True when the event matches at least one of the filters (ids, authors,
// kinds, tags, since; an empty list matches all).
bool matchesFilters(const Event& e, const std::vector<Filter>& filters);

}  // namespace hg::nostr
