/*
 * Tests which callbacks a token runs and when, then how nested scopes change the current token of
 * one thread without touching another's.
 */
#include "platform/exec/cancel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hg::exec {
namespace {

TEST(Cancel, CallbacksRunOnceUnlessTheirRegistrationEnded) {
  auto t = std::make_shared<CancelToken>();
  std::vector<int> ran;
  auto kept = CancelToken::onCancel(t, [&] { ran.push_back(1); });
  {
    // This registration ends with the block, so its callback is gone before the token fires and 2
    // never appears.
    auto ended = CancelToken::onCancel(t, [&] { ran.push_back(2); });
  }
  EXPECT_FALSE(t->cancelled());
  t->cancel();
  // The second call finds the token already fired and returns, so 1 is recorded once.
  t->cancel();
  EXPECT_TRUE(t->cancelled());
  EXPECT_EQ(ran, std::vector<int>{1});
  // Registering on a fired token runs the callback at once.
  auto late = CancelToken::onCancel(t, [&] { ran.push_back(3); });
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  // No token: nothing runs, ever.
  auto none = CancelToken::onCancel(nullptr, [&] { ran.push_back(4); });
  EXPECT_EQ(ran.size(), 2u);
}

TEST(Cancel, ScopeSetsTheThreadsTokenAndRestoresThePreviousOne) {
  auto outer = std::make_shared<CancelToken>();
  auto inner = std::make_shared<CancelToken>();
  EXPECT_EQ(currentCancel(), nullptr);
  {
    CancelScope a(outer);
    EXPECT_EQ(currentCancel(), outer);
    {
      CancelScope b(inner);
      EXPECT_EQ(currentCancel(), inner);
      // Starts as a non-null token, so the null seen afterwards must have been written by the new
      // thread.
      std::shared_ptr<CancelToken> seen = outer;
      std::thread([&] { seen = currentCancel(); }).join();
      EXPECT_EQ(seen, nullptr);  // other threads keep their own
    }
    EXPECT_EQ(currentCancel(), outer);
  }
  EXPECT_EQ(currentCancel(), nullptr);
}

}  // namespace
}  // namespace hg::exec
