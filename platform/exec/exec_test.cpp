#include "platform/exec/exec.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

namespace hg::exec {
namespace {

using namespace std::chrono_literals;

// Many tasks that all wait on one gate can only finish if each got a thread
// of its own: a blocked task never queues the others.
// Both for waits marked as such (BlockingWait) and for unmarked ones, and
// for more of them than the executor lets run on a CPU at once.
TEST(Exec, BlockedTasksGetTheirOwnThreads) {
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    constexpr int n = 100;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> started{0}, done{0};
    std::promise<void> allStarted, allDone;
    for (int i = 0; i < n; ++i) {
      runBlocking([&, marked] {
        if (++started == n) allStarted.set_value();
        if (marked) {
          BlockingWait waiting;
          open.wait();
        } else {
          open.wait();
        }
        if (++done == n) allDone.set_value();
      });
    }
    ASSERT_EQ(allStarted.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_GE(blockingThreads(), std::size_t(n));
    gate.set_value();
    ASSERT_EQ(allDone.get_future().wait_for(30s), std::future_status::ready);
  }
}

TEST(Exec, ThrowingTaskIsContainedAndTimersRun) {
  runBlocking([] { throw std::runtime_error("task failure"); });
  std::promise<void> after;
  runBlocking([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(30s), std::future_status::ready);

  std::promise<void> fired;
  boost::asio::steady_timer t(timers(), 1ms);
  t.async_wait([&](boost::system::error_code) { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
}

// Blocking tasks run below the main thread's priority, by the same step
// however deep: a task queued from a blocking task is not lowered twice.
TEST(Exec, BlockingThreadsRunBelowTheMainThread) {
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  ASSERT_EQ(errno, 0);
  const int want = std::min(19, base + kBlockingNice);
  std::promise<int> outer, inner;
  runBlocking([&] {
    outer.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
    std::promise<void> gate;  // holds this thread, so the inner task needs another
    runBlocking([&] {
      inner.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
      gate.set_value();
    });
    gate.get_future().wait();
  });
  auto o = outer.get_future(), i = inner.get_future();
  ASSERT_EQ(o.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(i.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(o.get(), want);
  EXPECT_EQ(i.get(), want);
}

}  // namespace
}  // namespace hg::exec
