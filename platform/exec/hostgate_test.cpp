/*
 * Runs the per-host slot limit through real takeHostSlot calls, with counts read back through
 * hostCallsInFlight. The limit is one process-wide value, so the fixture lowers it to 3 before a
 * test and puts kHostSlots back afterwards. Slots stay taken only while a HostSlot object lives,
 * so the scopes and named variables here decide the expected counts.
 */
#include "platform/exec/hostgate.h"

#include <gtest/gtest.h>

#include <vector>

namespace hg::exec {
namespace {

class HostGate : public ::testing::Test {
 protected:
  void SetUp() override { setHostSlotLimitForTesting(3); }
  void TearDown() override { setHostSlotLimitForTesting(kHostSlots); }
};

TEST_F(HostGate, OneHostHoldsAtMostTheLimitAndOthersAreUntouched) {
  std::vector<HostSlot> held;
  for (int i = 0; i < 3; ++i) {
    auto s = takeHostSlot("Node.Example:9735");
    ASSERT_TRUE(s) << i;
    // The optional keeps a moved-from slot, which releases nothing when the loop body ends.
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(takeHostSlot("node.example:9735"));  // same host in another case
  EXPECT_EQ(hostCallsInFlight("NODE.example:9735"), 3u);
  auto otherPort = takeHostSlot("node.example:9736");
  auto otherHost = takeHostSlot("other.example:9735");
  EXPECT_TRUE(otherPort);
  EXPECT_TRUE(otherHost);

  held.pop_back();  // one call ends: its slot is free again
  EXPECT_EQ(hostCallsInFlight("node.example:9735"), 2u);
  // Kept in a variable on purpose: 2 held plus this one fills the limit of 3 again.
  auto again = takeHostSlot("node.example:9735");
  EXPECT_TRUE(again);
  EXPECT_FALSE(takeHostSlot("node.example:9735"));
}

TEST_F(HostGate, MovedSlotsReleaseOnceAndCountsReturnToZero) {
  {
    auto a = takeHostSlot("h:1");
    ASSERT_TRUE(a);
    HostSlot moved(std::move(*a));
    a.reset();  // the moved-from slot releases nothing
    EXPECT_EQ(hostCallsInFlight("h:1"), 1u);
  }
  EXPECT_EQ(hostCallsInFlight("h:1"), 0u);
  {
    auto e1 = takeHostSlot("");
    auto e2 = takeHostSlot("");
    EXPECT_TRUE(e1 && e2);
    EXPECT_EQ(hostCallsInFlight(""), 2u);
  }
  EXPECT_EQ(hostCallsInFlight(""), 0u);
}

}  // namespace
}  // namespace hg::exec
