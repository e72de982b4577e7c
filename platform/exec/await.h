// Bridges between coroutines (Boost.Asio awaitables) and threads.
//  - runToEnd(a): runs the awaitable on a private io_context of the calling
//    thread until it ends and gives its value; the synchronous form of an
//    asynchronous call, for callers that may block (a blocking handler, a
//    test). While it waits the thread counts as waiting (BlockingWait).
//  - offload(fn, cancel): runs fn on the blocking executor and resumes the
//    awaiting coroutine on its own executor with fn's value, for work that
//    needs a CPU or the disk (a synchronous store write) inside an
//    asynchronous handler. fn runs with cancel as its thread's current token.
//  - offloadWhen(blocks, fn, cancel): offload when blocks, else fn here; for
//    work that blocks only sometimes (a read of a store that may be remote).
// In a coroutine, GCC 12 destroys twice a lambda (or other aggregate)
// temporary created inside a co_await expression: a lambda that captures
// anything with a destructor is named first, then moved in.
// Failures: an exception thrown by the awaitable or by fn reaches the caller
// (runToEnd rethrows; offload rethrows in the coroutine).
// Thread safety: any thread; the coroutine resumes only on its executor.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

#include "platform/exec/cancel.h"
#include "platform/exec/exec.h"

namespace hg::exec {

// A coroutine's completion handler made completable once from any thread:
// the first call takes the handler out and runs it on its own executor, so
// the coroutine resumes, and is destroyed, only there; later calls and
// copies do nothing. Until then the executor counts it as outstanding work.
template <class Handler>
class Resumer {
 public:
  explicit Resumer(Handler h) : s_(std::make_shared<State>(std::move(h))) {}

  template <class... A>
  void operator()(A&&... a) const {
    std::optional<Handler> h;
    std::optional<Work> work;
    {
      std::lock_guard l(s_->mu);
      if (!s_->handler) return;
      h.emplace(std::move(*s_->handler));
      work.emplace(std::move(*s_->work));
      s_->handler.reset();
      s_->work.reset();
    }
    auto ex = boost::asio::get_associated_executor(*h);
    boost::asio::post(ex,
                      [h = std::move(*h), args = std::make_tuple(std::decay_t<A>(std::forward<A>(a))...)]() mutable {
                        std::apply(h, std::move(args));
                      });
  }

 private:
  using Executor = boost::asio::associated_executor_t<Handler>;
  using Work = boost::asio::executor_work_guard<Executor>;
  struct State {
    explicit State(Handler h) : work(boost::asio::get_associated_executor(h)), handler(std::move(h)) {}
    std::mutex mu;
    std::optional<Work> work;
    std::optional<Handler> handler;
  };
  std::shared_ptr<State> s_;
};

template <class T>
T runToEnd(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc{1};
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  {
    BlockingWait waiting;
    ioc.run();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void runToEnd(boost::asio::awaitable<void> a) {
  boost::asio::io_context ioc{1};
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e) { failure = e; });
  {
    BlockingWait waiting;
    ioc.run();
  }
  if (failure) std::rethrow_exception(failure);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F fn, std::shared_ptr<CancelToken> cancel = {}) {
  using R = std::invoke_result_t<F&>;
  namespace net = boost::asio;
  auto initiate = [](auto handler, F f, std::shared_ptr<CancelToken> c) {
    Resumer<decltype(handler)> resume(std::move(handler));
    runBlocking([resume, c = std::move(c), f = std::move(f)]() mutable {
      std::exception_ptr failure;
      std::optional<R> value;
      try {
        CancelScope scope(c);
        value.emplace(f());
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure)
        resume(failure, R{});
      else
        resume(std::exception_ptr{}, std::move(*value));
    });
  };
  return net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      initiate, net::use_awaitable, std::move(fn), std::move(cancel));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offloadWhen(bool blocks, F fn,
                                                             std::shared_ptr<CancelToken> cancel = {}) {
  if (!blocks) co_return fn();
  co_return co_await offload(std::move(fn), std::move(cancel));
}

}  // namespace hg::exec
