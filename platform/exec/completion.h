// Blocking on an asynchronous operation: awaitCompletion starts the
// operation with a completion function and blocks the calling thread (as a
// BlockingWait) until that function has been called, from any thread, then
// returns the value it was given. The completion must be called exactly once.
// Never call it on a thread that the completion needs to run.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

}  // namespace hg::exec
