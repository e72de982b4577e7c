// The HTTP/1.1 server (plain HTTP, Boost.Beast over Asio).
// Each connection is a session with keep-alive, run by the one thread of its
// io context (so it needs no strand). Time-outs:
// an idle connection and the reading of one whole request (headers and
// body) get readTimeout each; from the end of the request headers the answer
// must be written within writeTimeout, else it is dropped and the connection
// closed. A body above maxBody is answered 413 without reading it; headers
// above maxHeader, or one header field above 65,533 bytes, 431; malformed
// request lines or headers, and a Transfer-Encoding whose last coding is not
// "chunked", 400 (all of these close the connection). A request whose query
// or form holds more than kMaxFields pairs is answered 400. A connection is
// read one request at a time: the next request is read only once the
// previous answer has been written, so one connection holds one answer.
// The query and form are parsed once per request (Request::parsed).
// Connections are spread round robin over one io context per io thread;
// with more than one io thread, one more thread only accepts, taking a burst
// of waiting connections in one go, so a new connection never waits behind
// other connections' work to be accepted.
// The dispatcher picks each request's handler. Handlers of routes that do
// not block run on the io thread; mayBlock handlers run on the blocking
// executor (platform/exec) and their answer is handed back to the session.
// After the answer is written (or the connection failed) the writer's
// afterWrite hooks run, on the session's io thread. An answer without
// Content-Type and with a body gets the sniffed type; every answer carries
// Content-Length and Date; HEAD answers carry no body. A handler that throws
// is answered 500 and logged, never crashes the process. Accept failures for
// lack of file descriptors back off (100 ms doubling to 1 s) and retry, with
// one log line per run of failures.
// Thread safety: listen() before run(); run() blocks until stop(), which any
// thread may call. The Server must outlive run() and the handlers it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/message.h"

namespace hg::http {

struct ServerOptions {
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{15000};
  std::size_t maxBody = 10u << 20;    // 10 MiB
  std::size_t maxHeader = 1u << 20;   // request line and headers
};

class Server {
 public:
  explicit Server(Dispatcher dispatch, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on host:port. An empty host listens on every
  // interface; an empty port or "0" picks a free port (see port()). An IPv6
  // address may be bracketed ("[::1]").
  // Errors: the address does not resolve, bind or listen fails (port taken).
  Result<void> listen(std::string_view host, std::string_view port);
  // The bound port, once listening.
  unsigned short port() const;

  // Serves on `threads` io threads (0: one per core this process may use),
  // plus the accepting thread when threads > 1, until stop().
  void run(unsigned threads = 0);
  void stop();
  // Stops accepting, lets the requests already read finish their answers
  // (their connections then close) for up to grace, then stops run(). Blocks
  // its caller; returns how many requests were still unanswered. Never call
  // it from an io thread.
  std::size_t shutdown(std::chrono::milliseconds grace);
  // Handlers of mayBlock routes that have started and not yet returned.
  // Once run() has returned no handler starts any more, so 0 then means
  // that nothing a handler uses (the store) is in use by one.
  std::size_t handlersRunning() const;

  struct Impl;  // implementation detail

 private:
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit, so thousands of
// connections fit. Errors: the limit cannot be read or set.
Result<void> raiseOpenFileLimit();

}  // namespace hg::http
