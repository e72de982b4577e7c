// Running a request's handler: on the io thread, on the blocking executor,
// or as a coroutine on the io thread; each hands its writer to respond().
#include "platform/http/session.h"  // first: Boost 1.74's awaitable.hpp needs <utility> before it

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "platform/base/exception.h"
#include "platform/exec/exec.h"
#include "platform/log/log.h"

namespace hg::http {

namespace {

// A handler that threw: logged, and its answer replaced by a 500.
void handlerFailed(ResponseWriter& w, const Request& r, std::exception_ptr e) {
  log.error().err(exceptionText(e)).str("method", r.method).str("path", r.path).msg("handler failed");
  w = ResponseWriter{};
  httpError(w, "Internal Server Error", 500);
}

// Runs before (if any), then h; a throw from either is answered 500.
void invokeGuarded(BeforeHandler before, const Handler& h, ResponseWriter& w, const Request& r) {
  try {
    if (before) before(w, r);
    h(w, r);
  } catch (...) {
    handlerFailed(w, r, std::current_exception());
  }
}

}  // namespace

void Session::dispatch(Request req) {
  srv_.inFlight.add(0, 1);
  answering_ = true;

  Dispatch d;
  try {
    d = srv_.dispatch(req);
  } catch (...) {
    d = Dispatch{};
  }
  if (!d.handler && !d.async) {
    log.error().str("method", req.method).str("path", req.path).msg("no handler for request");
    d.handler = [](ResponseWriter& w, const Request&) { httpError(w, "Internal Server Error", 500); };
    d.before = nullptr;
    d.mayBlock = false;
  }
  req.client = srv_.clients.clientOf(req, peerKey_, peerTrusted_);
  std::optional<exec::Share> clientShare;
  if ((d.async || d.mayBlock) && !takeClientShare(req, clientShare)) {
    refuse(d, req);
    return;
  }
  if (d.async) {
    runAsync(std::move(d.async), d.before, std::move(req), std::move(clientShare));
    return;
  }
  if (d.mayBlock) {
    runBlocking(std::move(d.handler), d.before, std::move(req), std::move(clientShare));
    return;
  }
  ResponseWriter w;
  invokeGuarded(d.before, d.handler, w, req);
  respond(std::move(w));
}

bool Session::takeClientShare(const Request& req, std::optional<exec::Share>& out) {
  if (srv_.clients.requests.limit() == 0) return true;
  auto s = srv_.clients.requests.take(req.client);
  if (!s) return false;
  out.emplace(std::move(*s));
  return true;
}

void Session::refuse(const Dispatch& d, const Request& req) {
  ResponseWriter w;
  if (d.refuse)
    invokeGuarded(nullptr, d.refuse, w, req);
  else
    httpError(w, "Service Unavailable", 503);
  respond(std::move(w));
}

// Runs a mayBlock handler on the blocking executor; its answer is posted
// back to this session's thread.
void Session::runBlocking(Handler h, BeforeHandler before, Request req, std::optional<exec::Share> clientShare) {
  srv_.taskStarted();
  Server::Impl* srv = &srv_;
  auto cancel = std::make_shared<exec::CancelToken>();
  req.cancel = cancel;
  watchClientGone(cancel);
  // The executor is taken here, on the session's thread: the blocking
  // thread touches no member of the session, which may be closing meanwhile.
  auto ex = sock_.get_executor();
  auto held = std::make_shared<std::optional<exec::Share>>(std::move(clientShare));
  exec::runBlocking(
      [self = shared_from_this(), h = std::move(h), before, req = std::move(req), srv, cancel, ex, held]() mutable {
        ResponseWriter w;
        {
          exec::CancelScope scope(cancel);
          invokeGuarded(before, h, w, req);
        }
        held->reset();
        net::post(ex, [self = std::move(self), w = std::move(w)]() mutable { self->respond(std::move(w)); });
        srv->taskDone();
      });
}

// Runs an asynchronous handler as a coroutine on this session's thread;
// its end hands the writer to respond(), on this thread too.
void Session::runAsync(AsyncHandler h, BeforeHandler before, Request req, std::optional<exec::Share> clientShare) {
  auto call = std::make_shared<AsyncCall>();
  call->before = before;
  call->clientShare = std::move(clientShare);
  call->handler = std::move(h);
  call->req = std::move(req);
  call->req.cancel = std::make_shared<exec::CancelToken>();
  srv_.callStarted(call.get());
  // A waiting request keeps no read buffer: with nothing unread in it, it is
  // freed now and made again for the next request.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  watchClientGone(call->req.cancel);
  auto body = [](std::shared_ptr<AsyncCall> c) -> net::awaitable<void> {
    if (c->before) c->before(c->w, c->req);
    co_await c->handler(c->w, c->req);
  };
  Server::Impl* srv = &srv_;
  net::co_spawn(sock_.get_executor(), body(call), [self = shared_from_this(), call, srv](std::exception_ptr e) {
    if (e) handlerFailed(call->w, call->req, e);
    self->respond(std::move(call->w));
    srv->callEnded(call.get());
  });
}

// While a handler waits, a client that closes or resets its connection
// fires the token, which ends the handler's outbound waits
// (platform/exec/cancel.h). Bytes of a pipelined request end the watch.
void Session::watchClientGone(std::shared_ptr<exec::CancelToken> cancel) {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), cancel](error_code ec) {
    if (ec || self->closed_) return;
    char c;
    ssize_t n = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) cancel->cancel();
  });
}

}  // namespace hg::http
