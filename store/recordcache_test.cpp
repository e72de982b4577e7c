#include "store/recordcache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "store/store_testing.h"
#include "store/summary.h"
#include "tests/support/store_double.h"

namespace hg {
namespace {

// A store that runs a hook in the middle of a read: after the value was
// read, before it is returned.
class HookedStore final : public testing::StoreDouble {
 public:
  explicit HookedStore(kv::Store& inner) : inner_(inner) {}
  std::function<void()> afterRead;
  std::function<void()> afterSnapshot;  // once an iterator's view is fixed
  Result<std::string> get(std::string_view key) override {
    auto v = inner_.get(key);
    if (afterRead) std::exchange(afterRead, nullptr)();
    return v;
  }
  Result<void> set(std::string_view k, std::string_view v) override { return inner_.set(k, v); }
  Result<void> del(std::string_view k) override { return inner_.del(k); }
  std::unique_ptr<kv::Iterator> iterate() override {
    auto it = inner_.iterate();
    if (afterSnapshot) std::exchange(afterSnapshot, nullptr)();
    return it;
  }

 private:
  kv::Store& inner_;
};

Params record(const std::string& name, const std::string& npub) {
  Params p;
  p.Name = name;
  p.Domain = "example.com";
  p.Kind = "lnd";
  p.Npub = npub;
  return p;
}

class RecordCacheTest : public testing::StoreTest {
 protected:
  RecordCache& cache(RecordCache::Options o = {}, std::function<void()> afterSnapshot = nullptr) {
    usingCache_.reset();  // the previous cache leaves the runtime before it goes
    auto h = std::make_unique<HookedStore>(*store);
    hooked = h.get();
    h->afterSnapshot = std::move(afterSnapshot);
    cache_ = std::make_unique<RecordCache>(std::move(h), o);
    usingCache_.emplace([&](Runtime& rt) {
      rt.db = cache_.get();
      rt.records = cache_.get();
    });
    return *cache_;
  }
  std::string npubOf(std::string_view name) {
    auto r = GetRecord(runtime(), name, "example.com");
    return r ? (*r)->Npub : "error: " + r.error().text;
  }
  // The Npub as the record's summary holds it (these tests store plain texts).
  std::string summaryNpub(std::string_view name) {
    auto r = GetSummary(runtime(), name, "example.com");
    return r ? r->npubText : "error: " + r.error().text;
  }
  // Both reads, "record/summary".
  std::string both(std::string_view name) { return npubOf(name) + "/" + summaryNpub(name); }
  HookedStore* hooked = nullptr;
  std::unique_ptr<RecordCache> cache_;
  std::optional<ScopedRuntime> usingCache_;  // ends before cache_
};

// Every kind of write through the store is seen by the next read: a
// replacing save, a move to another name, a deletion.
TEST_F(RecordCacheTest, EveryWriteIsSeenByTheNextRead) {
  RecordCache& c = cache();
  Params p = record("alice", "k1");
  p.Kind = "forward";
  p.Host = "https://x";
  ASSERT_TRUE(SaveName(runtime(), "alice", "example.com", p, "", false, ""));
  EXPECT_EQ(both("alice"), "k1/k1");
  EXPECT_EQ(both("ALICE"), "k1/k1");
  EXPECT_EQ(GetSummary(runtime(), "alice", "example.com")->host, "https://x");

  Params q = p;
  q.Npub = "k2";
  q.Host = "https://y";
  ASSERT_TRUE(
      SaveName(runtime(), "alice", "example.com", q, ComputePIN("alice", "example.com", runtime().s), false, ""));
  EXPECT_EQ(both("alice"), "k2/k2");
  EXPECT_EQ(GetSummary(runtime(), "alice", "example.com")->host, "https://y");

  Params m = p;
  m.Npub = "k3";
  ASSERT_TRUE(
      SaveName(runtime(), "bob", "example.com", m, ComputePIN("alice", "example.com", runtime().s), true, "alice"));
  EXPECT_TRUE(GetRecord(runtime(), "alice", "example.com").error().isNotFound());
  EXPECT_TRUE(GetSummary(runtime(), "alice", "example.com").error().isNotFound());
  EXPECT_EQ(both("bob"), "k3/k3");

  ASSERT_TRUE(DeleteName(runtime(), "bob", "example.com"));
  EXPECT_TRUE(GetRecord(runtime(), "bob", "example.com").error().isNotFound());
  EXPECT_TRUE(GetSummary(runtime(), "bob", "example.com").error().isNotFound());
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.summaries().size(), 0u);

  // Writes of the key-value interface itself: a batch, a compare-and-set,
  // a list of them.
  const std::string key = getID("carol", "example.com", runtime().s);
  ASSERT_TRUE(c.write(kv::Batch().set(key, encodeParams(record("carol", "b1")))));
  EXPECT_EQ(both("carol"), "b1/b1");
  ASSERT_TRUE(c.replace(key, encodeParams(record("carol", "b1")), encodeParams(record("carol", "b2"))));
  EXPECT_EQ(both("carol"), "b2/b2");
  auto applied = c.replaceEach({{key, encodeParams(record("carol", "b2")), encodeParams(record("carol", "b3"))}});
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, std::vector<bool>{true});
  EXPECT_EQ(both("carol"), "b3/b3");
  ASSERT_TRUE(c.write(kv::Batch().del(key)));
  EXPECT_TRUE(GetSummary(runtime(), "carol", "example.com").error().isNotFound());
}

// A read that fetched the old value while a write went through may answer
// it (the write was not acknowledged before the read began), but must not
// keep it: the read after the write sees the new record.
TEST_F(RecordCacheTest, AReadRacingAWriteDoesNotKeepTheOldRecord) {
  RecordCache& c = cache();
  const std::string key = getID("alice", "example.com", runtime().s);
  ASSERT_TRUE(c.set(key, encodeParams(record("alice", "old"))));
  hooked->afterRead = [&] { ASSERT_TRUE(c.set(key, encodeParams(record("alice", "new")))); };
  EXPECT_EQ(npubOf("alice"), "old");
  EXPECT_EQ(npubOf("alice"), "new");
  EXPECT_EQ(npubOf("alice"), "new");

  // The same for the summary, read on its own.
  hooked->afterRead = [&] { ASSERT_TRUE(c.set(key, encodeParams(record("alice", "newer")))); };
  EXPECT_EQ(summaryNpub("alice"), "new");
  EXPECT_EQ(summaryNpub("alice"), "newer");
  EXPECT_EQ(summaryNpub("alice"), "newer");
}

// The start-up preload reads a snapshot; a write acknowledged after the
// snapshot was taken is not undone by the snapshot's older record, and
// records nobody wrote are there without a store read.
TEST_F(RecordCacheTest, APreloadNeverOverwritesALaterWrite) {
  const std::string alice = getID("alice", "example.com", runtime().s), bob = getID("bob", "example.com", runtime().s);
  ASSERT_TRUE(store->set(alice, encodeParams(record("alice", "old"))));
  ASSERT_TRUE(store->set(bob, encodeParams(record("bob", "bob"))));
  std::promise<void> snapshot, written;
  RecordCache& c = cache({.preload = true}, [&] {
    snapshot.set_value();
    written.get_future().wait();
  });
  snapshot.get_future().wait();
  ASSERT_TRUE(c.set(alice, encodeParams(record("alice", "new"))));
  written.set_value();
  c.waitPreloaded();
  EXPECT_EQ(c.summaries().size(), 1u);  // bob's; alice's was written during the preload
  hooked->afterRead = [] { FAIL() << "bob's summary was read from the store"; };
  EXPECT_EQ(summaryNpub("bob"), "bob");
  hooked->afterRead = nullptr;
  EXPECT_EQ(summaryNpub("alice"), "new");
}

// The ready answers follow the same rules: the preload builds them for the
// stored name and domain but not for a record written meanwhile, and a
// write drops them before it returns.
TEST_F(RecordCacheTest, ReadyAnswersArePreloadedAndDroppedByEveryWrite) {
  using Kind = ReadyAnswers::Kind;
  const std::string alice = getID("alice", "example.com", runtime().s), bob = getID("bob", "example.com", runtime().s);
  ASSERT_TRUE(store->set(alice, encodeParams(record("alice", "old"))));
  ASSERT_TRUE(store->set(bob, encodeParams(record("bob", "bob"))));
  std::promise<void> snapshot, written;
  RecordCache::Options o{.preload = true};
  o.buildAnswer = [](Kind kind, const Params& p) {
    return std::string(kind == Kind::FirstStage ? "first:" : "nip05:") + p.Name + "@" + p.Domain + "=" + p.Npub;
  };
  RecordCache& c = cache(o, [&] {
    snapshot.set_value();
    written.get_future().wait();
  });
  snapshot.get_future().wait();
  ASSERT_TRUE(c.set(alice, encodeParams(record("alice", "new"))));
  written.set_value();
  c.waitPreloaded();
  auto answer = [&](Kind kind, const std::string& key, const std::string& name) {
    auto found = c.answer(kind, key, name, "example.com");
    return found.hit ? *found.hit : std::string("(miss)");
  };
  EXPECT_EQ(answer(Kind::FirstStage, bob, "bob"), "first:bob@example.com=bob");
  EXPECT_EQ(answer(Kind::Nip05, bob, "bob"), "nip05:bob@example.com=bob");
  EXPECT_EQ(answer(Kind::FirstStage, alice, "alice"), "(miss)");
  EXPECT_EQ(answer(Kind::Nip05, alice, "alice"), "(miss)");

  ASSERT_TRUE(c.set(bob, encodeParams(record("bob", "bob2"))));
  EXPECT_EQ(answer(Kind::FirstStage, bob, "bob"), "(miss)");
  EXPECT_EQ(answer(Kind::Nip05, bob, "bob"), "(miss)");
}

// Writes that bypass the cache (another instance on a shared store) are
// seen once maxAge has passed, by the cache's clock; without maxAge the
// entry stays.
TEST_F(RecordCacheTest, MaxAgeRevalidatesEntriesWrittenElsewhere) {
  using namespace std::chrono_literals;
  for (auto age : {0ms, 1000ms}) {
    SCOPED_TRACE(age.count());
    RecordCache::Clock::time_point now{};
    RecordCache& c = cache({.maxEntries = 1024, .maxAge = age, .now = [&now] { return now; }});
    const std::string key = getID("alice", "example.com", runtime().s);
    ASSERT_TRUE(c.set(key, encodeParams(record("alice", "mine"))));
    EXPECT_EQ(both("alice"), "mine/mine");
    ASSERT_TRUE(store->set(key, encodeParams(record("alice", "theirs"))));
    now += 1000ms;  // exactly maxAge old: still used
    EXPECT_EQ(both("alice"), "mine/mine");
    now += 1ms;
    EXPECT_EQ(both("alice"), age.count() ? "theirs/theirs" : "mine/mine");
    ASSERT_TRUE(store->del(key));
    now += 1001ms;
    if (age.count()) {
      EXPECT_TRUE(GetRecord(runtime(), "alice", "example.com").error().isNotFound());
      EXPECT_TRUE(GetSummary(runtime(), "alice", "example.com").error().isNotFound());
    } else {
      EXPECT_EQ(both("alice"), "mine/mine");
    }
  }
}

// Failures are not kept, and the cache holds at most maxEntries records.
TEST_F(RecordCacheTest, KeepsNoFailureAndStaysWithinItsSize) {
  RecordCache& c = cache({.maxEntries = 64});
  ASSERT_TRUE(c.set("broken@example.com", "{not json"));
  EXPECT_FALSE(GetRecord(runtime(), "broken", "example.com"));
  ASSERT_TRUE(c.set("broken@example.com", encodeParams(record("broken", "fixed"))));
  EXPECT_EQ(npubOf("broken"), "fixed");
  EXPECT_TRUE(GetRecord(runtime(), "nobody", "example.com").error().isNotFound());
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::string(1, 'u') + std::to_string(i);
    ASSERT_TRUE(c.set(getID(n, "example.com", runtime().s), encodeParams(record(n, n))));
    EXPECT_EQ(npubOf(n), n);
  }
  EXPECT_LE(c.size(), 64u);
  for (int i = 0; i < 1000; i += 97) EXPECT_EQ(npubOf("u" + std::to_string(i)), "u" + std::to_string(i));
}

// GetName through the cache still returns the name and domain as asked.
TEST_F(RecordCacheTest, GetNameKeepsTheCaseOfTheRequest) {
  RecordCache& c = cache();
  ASSERT_TRUE(c.set(getID("alice", "example.com", runtime().s), encodeParams(record("alice", "k"))));
  for (int round = 0; round < 2; ++round) {
    auto p = GetName(runtime(), "Alice", "Example.COM");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name, "Alice");
    EXPECT_EQ(p->Domain, "Example.COM");
    EXPECT_EQ(p->Npub, "k");
  }
}

}  // namespace
}  // namespace hg
