#include "store/readyanswers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hg {
namespace {

using Kind = ReadyAnswers::Kind;
using Clock = ReadyAnswers::Clock;

ReadyAnswers::Bytes bytes(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Keeps one answer as a fresh look-up would.
void keepFresh(ReadyAnswers& t, Kind kind, const std::string& key, const std::string& name, const std::string& domain,
               const std::string& body) {
  auto found = t.find(kind, key, name, domain, Clock::time_point::min());
  t.keep(kind, key, found.token, name, domain, bytes(body), found.at);
}

std::string hitOf(const ReadyAnswers& t, Kind kind, const std::string& key, const std::string& name,
                  const std::string& domain) {
  auto found = t.find(kind, key, name, domain, Clock::time_point::min());
  return found.hit ? *found.hit : "(miss)";
}

// An answer names the texts it was built for: only those very texts hit,
// and each kind is kept apart.
TEST(ReadyAnswers, HitsOnlyTheTextsAndKindItWasBuiltFor) {
  ReadyAnswers t(1 << 20);
  keepFresh(t, Kind::FirstStage, "alice@example.com", "Alice", "example.com", "first");
  struct Case {
    Kind kind;
    const char* name;
    const char* domain;
    const char* want;
  } cases[] = {
      {Kind::FirstStage, "Alice", "example.com", "first"},
      {Kind::FirstStage, "alice", "example.com", "(miss)"},
      {Kind::FirstStage, "Alice", "Example.com", "(miss)"},
      {Kind::FirstStage, "Alic", "eexample.com", "(miss)"},  // same letters, split elsewhere
      {Kind::Nip05, "Alice", "example.com", "(miss)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hitOf(t, c.kind, "alice@example.com", c.name, c.domain), c.want) << c.name << " " << c.domain;
  keepFresh(t, Kind::Nip05, "alice@example.com", "Alice", "example.com", "nip05");
  EXPECT_EQ(hitOf(t, Kind::FirstStage, "alice@example.com", "Alice", "example.com"), "first");
  EXPECT_EQ(hitOf(t, Kind::Nip05, "alice@example.com", "Alice", "example.com"), "nip05");
}

// A drop between the look-up and the keep (a write while the answer was
// being built) refuses the keep; drop and clear remove what is kept.
TEST(ReadyAnswers, DropRefusesAnswersBuiltBeforeIt) {
  ReadyAnswers t(1 << 20);
  auto before = t.find(Kind::FirstStage, "bob@x", "bob", "x", Clock::time_point::min());
  t.drop("bob@x");
  t.keep(Kind::FirstStage, "bob@x", before.token, "bob", "x", bytes("old"), before.at);
  EXPECT_EQ(hitOf(t, Kind::FirstStage, "bob@x", "bob", "x"), "(miss)");

  keepFresh(t, Kind::FirstStage, "bob@x", "bob", "x", "new");
  EXPECT_EQ(hitOf(t, Kind::FirstStage, "bob@x", "bob", "x"), "new");
  t.drop("bob@x");
  EXPECT_EQ(hitOf(t, Kind::FirstStage, "bob@x", "bob", "x"), "(miss)");

  keepFresh(t, Kind::Nip05, "carol@x", "carol", "x", "c");
  auto beforeClear = t.find(Kind::Nip05, "dave@x", "dave", "x", Clock::time_point::min());
  t.clear();
  t.keep(Kind::Nip05, "dave@x", beforeClear.token, "dave", "x", bytes("d"), beforeClear.at);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.bytes(), 0u);
}

TEST(ReadyAnswers, OlderThanNotBeforeMisses) {
  ReadyAnswers t(1 << 20);
  auto found = t.find(Kind::Nip05, "k", "n", "d", Clock::time_point::min());
  t.keep(Kind::Nip05, "k", found.token, "n", "d", bytes("body"), found.at);
  EXPECT_TRUE(t.find(Kind::Nip05, "k", "n", "d", found.at).hit);
  EXPECT_FALSE(t.find(Kind::Nip05, "k", "n", "d", found.at + std::chrono::nanoseconds(1)).hit);
}

// Whatever the answers' sizes, the table stays within its budget: once full
// it refuses more until a drop makes room; one larger than a shard's share
// is never kept.
TEST(ReadyAnswers, StaysWithinItsBudgetWhateverTheSizes) {
  const std::size_t budget = 1 << 20;
  ReadyAnswers t(budget);
  for (std::size_t size : {100'000u, 10'000u, 100u}) {
    for (int i = 0; i < 2000; ++i) {
      const std::string key = "user" + std::to_string(i) + "@x";
      keepFresh(t, Kind::FirstStage, key, key, "x", std::string(size, 'a'));
      EXPECT_LE(t.bytes(), budget);
    }
  }
  EXPECT_GT(t.size(), 0u);
  for (int i = 0; i < 2000; ++i) t.drop("user" + std::to_string(i) + "@x");
  EXPECT_EQ(t.bytes(), 0u);
  keepFresh(t, Kind::FirstStage, "small@x", "small", "x", "s");
  EXPECT_EQ(hitOf(t, Kind::FirstStage, "small@x", "small", "x"), "s");
  keepFresh(t, Kind::FirstStage, "huge@x", "huge", "x", std::string(budget / 2, 'h'));
  EXPECT_EQ(hitOf(t, Kind::FirstStage, "huge@x", "huge", "x"), "(miss)");
  EXPECT_LE(t.bytes(), budget);
}

// A full table still replaces an answer it holds that has grown too old
// (a store whose entries are revalidated by age): the fresh answer takes
// the old one's room, while a key it holds nothing for is refused.
TEST(ReadyAnswers, FullTableReplacesAnOldAnswerOfAKeyItHolds) {
  ReadyAnswers t(64 * 1024);
  std::vector<std::string> kept;
  for (int i = 0; i < 2000; ++i) {
    const std::string key = "user" + std::to_string(i) + "@x";
    keepFresh(t, Kind::FirstStage, key, key, "x", std::string(200, 'a'));
    if (hitOf(t, Kind::FirstStage, key, key, "x") != "(miss)") kept.push_back(key);
  }
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), 2000u);  // full: some were refused
  const std::string& key = kept.front();
  const Clock::time_point later = Clock::now() + std::chrono::hours(1);
  auto stale = t.find(Kind::FirstStage, key, key, "x", later);
  ASSERT_FALSE(stale.hit);
  t.keep(Kind::FirstStage, key, stale.token, key, "x", bytes(std::string(200, 'b')), later);
  auto fresh = t.find(Kind::FirstStage, key, key, "x", later);
  ASSERT_TRUE(fresh.hit);
  EXPECT_EQ(*fresh.hit, std::string(200, 'b'));
  const std::string absent = "user1999@x";
  ASSERT_EQ(std::count(kept.begin(), kept.end(), absent), 0);
  keepFresh(t, Kind::FirstStage, absent, absent, "x", std::string(200, 'c'));
  EXPECT_EQ(hitOf(t, Kind::FirstStage, absent, absent, "x"), "(miss)");
}

}  // namespace
}  // namespace hg
