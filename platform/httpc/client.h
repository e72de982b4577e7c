// Outbound HTTP over libcurl. A few engine threads (at most four) drive
// libcurl's multi interface, so any number of requests can be outstanding
// without a thread each: perform() blocks only its caller; performAsync()
// blocks nobody. The requests of one ConnectionPool all run on one engine.
// Every request is restricted to the http and https protocols, redirects
// included, and never takes a proxy from the environment. No TLS session is
// ever reused, and a connection is reused only among the requests of one
// ConnectionPool.
// Thread safety: both calls may be made from any thread at once.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace hg::httpc {

enum class Tls {
  VerifySystem,  // verify against the system's trusted roots (default)
  NoVerify,      // accept any certificate and host name
  CustomRoots,   // verify against exactly the PEM certificates in caPem
};

// Connections that the requests naming the same pool may reuse (keep-alive),
// such as the polls of one payment watch. Requests without a pool never share
// a connection, or a TLS session, with any other request.
class ConnectionPool;
std::shared_ptr<ConnectionPool> newConnectionPool();

// A cap on the answer bytes that a set of requests (those naming it) may
// hold at once: a request whose next piece of body would pass it fails with
// "too many answer bytes in flight". A request's bytes count from their
// arrival until its Response (and every copy of it) is gone.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }
  // Takes n bytes of the budget, or none when they do not fit.
  bool take(std::size_t n);
  void give(std::size_t n) { held_ -= n; }

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given. A name that is not a token, or a value with a control
  // character other than tab (CR, LF above all), fails the request before
  // anything is sent: "invalid header field value for \"X-Api-Key\"".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // whole exchange, body included; 0: none
  Tls tls = Tls::VerifySystem;
  std::string caPem;
  // "" for none. "socks5://host:port" and "socks5h://..." both make the proxy
  // resolve host names (onion names cannot be resolved locally).
  std::string proxy;
  bool followRedirects = true;               // up to 10
  std::size_t maxBody = 16 * 1024 * 1024;    // a larger answer fails the request
  std::shared_ptr<ConnectionPool> pool;      // none: a fresh connection, closed after use
  // When set, a connection is opened only to an address it accepts, checked
  // on each address connected to (every resolved address tried, redirect
  // targets included); a request whose every address is refused fails with
  // "destination address not allowed". Not applied to a proxy connection.
  std::function<bool(const sockaddr*, socklen_t)> allowAddress;
  std::shared_ptr<BodyBudget> bodyBudget;  // none: only maxBody counts
  // The receive buffer the transfer holds from its connection on (1 KiB to
  // 512 KiB): a call that waits long for a small answer is cheaper with a
  // small one; a larger body simply arrives in more pieces.
  std::size_t receiveBuffer = 4096;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;
  // First header of that name, ignoring case; "" when absent.
  std::string header(std::string_view name) const;
  // The body's share of the request's BodyBudget, given back when the last
  // copy of this answer is gone.
  std::shared_ptr<void> budgetHold;
};

// Error texts: "context deadline exceeded (Client.Timeout exceeded while
// awaiting headers)"-style texts are not copied; errors carry curl's own
// message prefixed by the method and URL, e.g.
// `Post "http://h/v1/invoices": Couldn't connect to server`. A time-out
// has Error::Kind::Timeout.
// While it waits the call holds one socket and one share of the machine it
// connects to (exec::addressCalls(), keyed by the address connected to, not
// the URL's text); when that machine holds all its shares already the call
// fails at once: `Post "http://h/v1/invoices": too many calls to this
// address in flight`. Both calls take the share (a proxy connection none). When the current thread's request token
// fires (its client went away, platform/exec/cancel.h) the call ends at once with `Get "http://h/": request canceled:
// the client went away`.
Result<Response> perform(const Request& req);

// Starts the request and returns at once. done runs on the engine thread
// when it ends: it must be quick and must not block (post work elsewhere).
void performAsync(Request req, std::function<void(Result<Response>)> done);

// The checks made before a request reaches curl: no control characters,
// and an explicit http:// or https:// scheme. Fails with the text a request
// to that URL would fail with (`Post "x": unsupported protocol scheme ""`).
Result<void> validateUrl(std::string_view method, std::string_view url);

// Tests only: VerifySystem trusts the PEM certificates in this file instead
// of the system's roots ("" restores the system's roots).
void setSystemRootsFileForTesting(std::string pemFile);

}  // namespace hg::httpc
