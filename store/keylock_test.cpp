#include "store/keylock.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace hg
