#include "platform/exec/shares.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.h"

namespace hg::exec {
namespace {

// A key holds at most the limit, other keys are untouched, a released unit
// is free again, a moved share releases once, and a limit of 0 bounds nothing.
TEST(Shares, EachKeyHoldsAtMostTheLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t takes;
    std::size_t granted;
  } cases[] = {
      {"below the limit", 3, 2, 2},
      {"at the limit", 3, 3, 3},
      {"above the limit", 3, 5, 3},
      {"unbounded", 0, 5, 5},
  };
  for (const Case& c : cases) {
    ShareTable t("things", c.limit);
    std::vector<Share> held;
    for (std::size_t i = 0; i < c.takes; ++i)
      if (auto s = t.take("a")) held.push_back(std::move(*s));
    EXPECT_EQ(held.size(), c.granted) << c.name;
    EXPECT_EQ(t.held("a"), c.granted) << c.name;
    EXPECT_TRUE(t.take("b")) << c.name;  // another key: its own bound
    if (!held.empty()) {
      held.pop_back();
      EXPECT_TRUE(t.take("a")) << c.name;  // released (and dropped again at once)
    }
    held.clear();
    EXPECT_EQ(t.held("a"), 0u) << c.name;
  }
  ShareTable t("things", 1);
  {
    auto a = t.take("k");
    ASSERT_TRUE(a);
    Share moved(std::move(*a));
    a.reset();
    EXPECT_EQ(t.held("k"), 1u);
  }
  EXPECT_EQ(t.held("k"), 0u);
}

// A run of refusals logs one line, not one per refusal.
TEST(Shares, RefusalsAreLoggedOnceInAWhile) {
  std::vector<std::string> lines;
  log.setSink([&](std::string_view l) { lines.emplace_back(l); });
  ShareTable t("things in flight", 1);
  auto held = t.take("k");
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(t.take("k"));
  log.setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refused work above a fair share"), std::string::npos);
  EXPECT_NE(lines[0].find("things in flight"), std::string::npos);
}

}  // namespace
}  // namespace hg::exec
