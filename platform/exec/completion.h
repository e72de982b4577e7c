// Bridges from operations that report through a completion function (the
// relay loop's, a publication's) to their callers:
//  - awaitCompletion(start) blocks the calling thread (as a BlockingWait)
//    until the completion has been called, and returns its value; never
//    call it on a thread that the completion needs to run.
//  - whenComplete(start) is the same for a coroutine: it suspends, holding
//    no thread, and resumes on its own executor with the value.
// start receives the completion, which must be called exactly once, from
// any thread.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/exec/exec.h"

namespace hg::exec {

template <class T, class Start>
T awaitCompletion(Start start) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;  // under mu
  };
  auto w = std::make_shared<Wait>();
  start(std::function<void(T)>([w](T v) {
    std::lock_guard l(w->mu);
    w->value = std::move(v);
    w->cv.notify_one();
  }));
  BlockingWait waiting;
  std::unique_lock l(w->mu);
  w->cv.wait(l, [&] { return w->value.has_value(); });
  return std::move(*w->value);
}

template <class T, class Start>
boost::asio::awaitable<T> whenComplete(Start start) {
  namespace net = boost::asio;
  auto ex = co_await net::this_coro::executor;
  auto initiate = [&](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto work = std::make_shared<net::executor_work_guard<decltype(ex)>>(ex);
    start(std::function<void(T)>([h, work](T v) {
      net::post(work->get_executor(), [h, work, v = std::move(v)]() mutable { (*h)(std::move(v)); });
    }));
  };
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, void(T)>(initiate, net::use_awaitable);
}

}  // namespace hg::exec
