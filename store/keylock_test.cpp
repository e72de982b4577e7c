#include "store/keylock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace hg {
namespace {

TEST(KeyLocks, EntriesExistOnlyWhileHeld) {
  KeyLocks locks;
  {
    auto g = locks.lock("b", "a");
    EXPECT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks.users("a"), 1u);
    EXPECT_EQ(locks.users("c"), 0u);
    auto other = locks.lock("c");  // other keys are free
    EXPECT_EQ(locks.size(), 3u);
  }
  EXPECT_EQ(locks.size(), 0u);
  {
    auto g = locks.lock("same", "same");  // one key taken once
    EXPECT_EQ(locks.size(), 1u);
    g.release();
    EXPECT_EQ(locks.size(), 0u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyLocks, SameKeyIsExclusiveAndCrossedPairsDoNotDeadlock) {
  KeyLocks locks;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Threads take the same pair in opposite argument orders.
        auto g = (t % 2) ? locks.lock("x", "y") : locks.lock("y", "x");
        if (inside.fetch_add(1) != 0) overlap = true;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(locks.size(), 0u);
}

// Waiters that do not block are handed the key in the order they asked, by
// whichever thread releases it; one asking for two keys holds the free one
// while it waits for the other.
TEST(KeyLocks, AsyncWaitersServedInOrderByAnyThreadsRelease) {
  KeyLocks locks;
  auto first = locks.lock("k");
  std::mutex mu;
  std::vector<int> order;                  // under mu
  std::vector<KeyLocks::Guard> guards(3);  // under mu
  auto waiter = [&](int i) {
    return [&, i](KeyLocks::Guard g) {
      std::lock_guard l(mu);
      order.push_back(i);
      guards[static_cast<std::size_t>(i)] = std::move(g);
    };
  };
  locks.lockAsync("k", "k", waiter(0));
  locks.lockAsync("k", "k", waiter(1));
  locks.lockAsync("k", "j", waiter(2));
  EXPECT_EQ(locks.users("k"), 4u);
  EXPECT_EQ(locks.users("j"), 1u);  // taken while "k" is awaited
  auto releaseElsewhere = [](KeyLocks::Guard& g) { std::thread([&g] { g.release(); }).join(); };
  releaseElsewhere(first);
  const std::vector<std::vector<int>> want = {{0}, {0, 1}, {0, 1, 2}};
  for (std::size_t step = 0; step < 3; ++step) {
    KeyLocks::Guard held;
    {
      std::lock_guard l(mu);
      EXPECT_EQ(order, want[step]);
      held = std::move(guards[step]);
    }
    releaseElsewhere(held);
  }
  EXPECT_EQ(locks.size(), 0u);
}

// A blocking lock waits behind a waiter that does not block, and gets the
// key once that waiter's guard is released.
TEST(KeyLocks, BlockingLockWaitsForAnAsyncHolder) {
  KeyLocks locks;
  std::optional<KeyLocks::Guard> async;
  locks.lockAsync("a", "b", [&](KeyLocks::Guard g) { async = std::move(g); });
  ASSERT_TRUE(async.has_value());  // both free: taken at once
  std::atomic<bool> got{false};
  std::thread blocked([&] {
    auto g = locks.lock("b");
    got = true;
  });
  while (locks.users("b") < 2) std::this_thread::yield();
  EXPECT_FALSE(got.load());
  async->release();
  blocked.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace hg
