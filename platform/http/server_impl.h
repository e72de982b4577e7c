// The server's shared state (Server::Impl): the io contexts and the
// acceptor, the dispatcher and options, client accounting, and the count
// of work still running that stopping and the destructor wait for. Its
// parts are defined by concern: acceptor.cpp (listening, accepting),
// server.cpp (construction, run), shutdown.cpp (stop, drain, the
// destructor's wait), and used by the sessions (session.h). Internal to
// hg_http.
// Thread safety: the options, proxies and limits are set before run() and
// read-only afterwards; the accept chain runs on the acceptor's context
// only; mu guards outstanding, stopped, the creation of `more` and
// asyncCalls; inFlight (striped) and draining are atomic.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/base/stripes.h"
#include "platform/exec/shares.h"
#include "platform/http/clients.h"
#include "platform/http/connections.h"
#include "platform/http/message.h"
#include "platform/http/server.h"

namespace hg::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

class Session;

// One asynchronous handler's run: what its coroutine refers to, kept until
// it ends.
struct AsyncCall {
  AsyncHandler handler;
  BeforeHandler before = nullptr;  // run first (Dispatch::before)
  Request req;  // req.cancel fires when the client goes away
  ResponseWriter w;
  std::optional<exec::Share> clientShare;  // released with the call
};

struct Server::Impl {
  // Declared before the contexts, whose sessions hold shares and idle
  // places: the fair shares of one client machine and the proxies trusted
  // to name the client (set before run()), and the idle connections.
  Clients clients;
  IdleConnections idle;

  // The acceptor's context. run() adds one context per further io thread;
  // each context is run by one thread, so a connection's handlers never
  // contend for a scheduler lock or wake another thread. With further io
  // threads the acceptor's thread only accepts: a burst of connections is
  // then taken at once, never queued behind other connections' work.
  // `more` is declared first so that it is destroyed last: destroying `ioc`
  // destroys a pending accept, and the session it holds has its socket and
  // timers on one of the other contexts.
  std::vector<std::unique_ptr<net::io_context>> more;
  net::io_context ioc{1};
  std::size_t nextContext = 0;  // used by the acceptor only
  tcp::acceptor acceptor{ioc};
  tcp protocol = tcp::v4();  // the listening socket's, for the sockets taken from it
  net::steady_timer acceptRetry{ioc};
  std::size_t acceptFailures = 0;  // in the current run of failures; accept chain only
  Dispatcher dispatch;
  ServerOptions opt;

  // Blocking handlers still running; the io_context outlives them.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t outstanding = 0;
  bool stopped = false;  // guarded by mu, as is the creation of `more`

  // Asynchronous handlers whose coroutine has not ended, under mu. The
  // destructor cancels and finishes them before the io contexts go.
  std::unordered_set<AsyncCall*> asyncCalls;

  // Requests read whole whose answer is not yet written or dropped; and
  // whether the server is stopping (answers then close their connection).
  // Striped: every request counts in and out, on every io thread.
  StripedCounters<1> inFlight;
  std::atomic<bool> draining{false};

  // acceptor.cpp. The accept chain, on the acceptor's context.
  void startAccept();
  void acceptMore();
  // The context of the next connection, round robin over the io threads
  // other than the acceptor's (the acceptor's own when it is the only one).
  net::io_context& pickContext() {
    if (more.empty()) return ioc;
    return *more[nextContext++ % more.size()];
  }

  // shutdown.cpp. Closes the acceptor and ends an accept retry's wait, on
  // the acceptor's context; any thread may call it.
  void stopAccepting();
  // A blocking handler starts and returns (any thread).
  void taskStarted();
  void taskDone();
  // An asynchronous handler's coroutine starts and ends (its io thread).
  void callStarted(AsyncCall* c);
  void callEnded(AsyncCall* c);
};

}  // namespace hg::http
