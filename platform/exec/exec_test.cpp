#include "platform/exec/exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

}  // namespace
}  // namespace hg::exec
