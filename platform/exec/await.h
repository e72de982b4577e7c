// Bridges between coroutines (Boost.Asio awaitables) and threads.
//  - runToEnd(a): runs the awaitable on a private io_context of the calling
//    thread until it ends and gives its value; the synchronous form of an
//    asynchronous call, for callers that may block (a blocking handler, a
//    test). While it waits the thread counts as waiting (BlockingWait).
//  - offload(fn, cancel): runs fn on the blocking executor and resumes the
//    awaiting coroutine on its own executor with fn's value, for work that
//    needs a CPU or the disk (a synchronous store write) inside an
//    asynchronous handler. fn runs with cancel as its thread's current token.
// Failures: an exception thrown by the awaitable or by fn reaches the caller
// (runToEnd rethrows; offload rethrows in the coroutine).
// Thread safety: any thread; the coroutine resumes only on its executor.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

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
#include <optional>
#include <type_traits>

#include "platform/exec/cancel.h"
#include "platform/exec/exec.h"

namespace hg::exec {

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

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F fn, std::shared_ptr<CancelToken> cancel = {}) {
  using R = std::invoke_result_t<F&>;
  namespace net = boost::asio;
  auto ex = co_await net::this_coro::executor;
  auto initiate = [&](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto work = std::make_shared<net::executor_work_guard<decltype(ex)>>(ex);
    runBlocking([h, work, cancel, fn = std::move(fn)]() mutable {
      std::exception_ptr failure;
      std::optional<R> value;
      try {
        CancelScope scope(cancel);
        value.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
      net::post(work->get_executor(), [h, work, failure, value = std::move(value)]() mutable {
        if (failure)
          (*h)(failure, R{});
        else
          (*h)(nullptr, std::move(*value));
      });
    });
  };
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      initiate, net::use_awaitable);
}

}  // namespace hg::exec
