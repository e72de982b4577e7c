// Two record caches on one PostgreSQL database, as two instances are: a
// write through one is seen by the other, whatever happens to the notices.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/kv/pgchanges.h"
#include "platform/kv/postgres.h"
#include "store/recordcache.h"
#include "store/summary.h"
#include "tests/support/pg_server.h"
#include "tests/support/store_double.h"

namespace hg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

hg::testing::PgServer& pgServer() { return hg::testing::binaryPgServer(); }

// Counts the reads that reach the database.
class CountingStore final : public testing::StoreDouble {
 public:
  explicit CountingStore(std::unique_ptr<kv::Store> inner) : inner_(std::move(inner)) {}
  std::atomic<int> reads{0};
  Result<std::string> get(std::string_view key) override {
    ++reads;
    return inner_->get(key);
  }
  Result<void> set(std::string_view k, std::string_view v) override { return inner_->set(k, v); }
  Result<void> del(std::string_view k) override { return inner_->del(k); }
  std::unique_ptr<kv::Iterator> iterate() override { return inner_->iterate(); }
  bool shared() const override { return true; }

 private:
  std::unique_ptr<kv::Store> inner_;
};

Params record(const std::string& npub) {
  Params p;
  p.Name = "alice";
  p.Domain = "example.com";
  p.Kind = "lnd";
  p.Npub = npub;
  return p;
}

const std::string kKey = "alice@example.com";

// The time of one cache, moved only by the test: each reading is a tick
// later than the one before (so that a stale report still parts what was
// read before it from what is read after), and advance() jumps ahead.
class TestClock {
 public:
  RecordCache::Clock::time_point now() { return RecordCache::Clock::time_point(RecordCache::Clock::duration(++t_)); }
  void advance(std::chrono::milliseconds d) { t_ += RecordCache::Clock::duration(d).count(); }

 private:
  std::atomic<RecordCache::Clock::rep> t_{RecordCache::Clock::now().time_since_epoch().count()};
};

struct Instance {
  std::atomic<int> notices{0};  // before the cache: its listener counts here until it goes
  std::atomic<int> losses{0};   // live(false) events
  TestClock clock;
  CountingStore* counted = nullptr;
  std::unique_ptr<RecordCache> cache;
  bool live = false;

  Instance(const std::string& url, kv::ChangeListenerOptions o) {
    auto pg = kv::openPostgres(url, {.poolSize = 2, .announceChanges = true});
    EXPECT_TRUE(pg.has_value()) << (pg ? "" : pg.error().text);
    if (!pg) return;
    auto c = std::make_unique<CountingStore>(std::move(pg->store));
    counted = c.get();
    cache = std::make_unique<RecordCache>(
        std::move(c), RecordCache::Options{.maxAge = 1s, .announced = true, .now = [this] { return clock.now(); }});
    live = listen(url, std::move(o));
  }
  // Hands the cache a listener of its own (replacing the one before) and
  // waits (20 s at most) until its notices flow.
  bool listen(const std::string& url, kv::ChangeListenerOptions o) {
    kv::ChangeEvents ev = cache->changeEvents();
    ev.changed = [this, changed = ev.changed](std::string_view key) {
      changed(key);
      ++notices;
    };
    ev.live = [this, live = ev.live](bool up) {
      live(up);
      if (!up) ++losses;
    };
    return cache->listen(std::make_unique<kv::ChangeListener>(url, std::move(ev), std::move(o)), 20s);
  }
  // Waits (20 s at most) until the listener reported its connection lost.
  bool waitLost() {
    const auto until = Clock::now() + 20s;
    while (losses == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return losses > 0;
  }
  // Waits (20 s at most) until n notices were handed to the cache.
  bool waitNotices(int n) {
    const auto until = Clock::now() + 20s;
    while (notices < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return notices >= n;
  }
  std::string npub() {
    auto s = cache->summary(kKey);
    return s ? s->npubText : "error: " + s.error().text;
  }
  // Waits (20 s at most, a failure bound) until the summary holds want.
  bool waitFor(const std::string& want) {
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      if (npub() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

class SharedStore : public ::testing::Test {
 protected:
  std::string url = pgServer().url(pgServer().createDatabase());
};

// With the notices flowing, the other instance answers from memory (no
// database read per request) and sees each write once it is announced.
TEST_F(SharedStore, AWriteOnOneIsSeenOnTheOtherWhichReadsMemory) {
  kv::ChangeListenerOptions once;
  once.again = std::chrono::hours(1);  // no repeated notice drops the entry meanwhile
  Instance a(url, {}), b(url, once);
  ASSERT_TRUE(a.cache && b.cache);
  ASSERT_TRUE(a.live && b.live);
  ASSERT_TRUE(a.cache->set(kKey, encodeParams(record("k1"))));
  ASSERT_TRUE(b.waitNotices(1));
  ASSERT_TRUE(b.waitFor("k1"));
  const int reads = b.counted->reads;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b.npub(), "k1");
  EXPECT_EQ(b.counted->reads, reads);
  for (const char* next : {"k2", "k3"}) {
    ASSERT_TRUE(a.cache->set(kKey, encodeParams(record(next))));
    EXPECT_TRUE(b.waitFor(next));
  }
  ASSERT_TRUE(a.cache->del(kKey));
  EXPECT_TRUE(b.waitFor("error: not found"));
}

// A notice that never arrives, or arrives late, still leaves the other
// instance with the written record (the sequence shows the gap).
TEST_F(SharedStore, ALostOrLateNoticeDoesNotLeaveTheOldRecord) {
  for (bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "lost" : "late");
    std::atomic<bool> faulty{false};
    kv::ChangeListenerOptions o;
    o.fault = [&](std::uint64_t) -> std::optional<std::chrono::milliseconds> {
      if (!faulty) return 0ms;
      if (lost) return std::nullopt;
      return 5s;
    };
    Instance a(url, {}), b(url, o);
    ASSERT_TRUE(a.cache && b.cache && a.live && b.live);
    ASSERT_TRUE(a.cache->set(kKey, encodeParams(record("before"))));
    ASSERT_TRUE(b.waitFor("before"));
    faulty = true;
    ASSERT_TRUE(a.cache->set(kKey, encodeParams(record(lost ? "after-lost" : "after-late"))));
    EXPECT_TRUE(b.waitFor(lost ? "after-lost" : "after-late"));
  }
}

// When the other instance's notice connection is ended it revalidates by
// age: a write made while it is down is seen once its entry is older than
// maxAge (by its clock), not before; once it listens again entries stay in
// memory and notices drop them.
TEST_F(SharedStore, ADroppedNoticeConnectionFallsBackToRevalidation) {
  kv::ChangeListenerOptions down;
  down.retry = std::chrono::hours(1);  // stays down until the test listens again
  down.again = std::chrono::hours(1);  // no repeated notice drops the entry meanwhile
  Instance a(url, {}), b(url, down);
  ASSERT_TRUE(a.cache && b.cache && a.live && b.live);
  ASSERT_TRUE(a.cache->set(kKey, encodeParams(record("up"))));
  ASSERT_TRUE(b.waitNotices(1));  // no later notice drops what is read now
  ASSERT_TRUE(b.waitFor("up"));
  PGconn* admin = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
  PQclear(PQexec(
      admin, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'harrowgap-changes'"));
  PQfinish(admin);
  ASSERT_TRUE(b.waitLost());
  // a's listener was ended too; its own writes still drop its own entries.
  ASSERT_TRUE(a.cache->set(kKey, encodeParams(record("while-down"))));
  EXPECT_EQ(a.npub(), "while-down");
  EXPECT_EQ(b.npub(), "up");  // younger than maxAge: still served
  b.clock.advance(999ms);
  EXPECT_EQ(b.npub(), "up");
  b.clock.advance(1ms);
  EXPECT_EQ(b.npub(), "while-down");

  kv::ChangeListenerOptions once;
  once.again = std::chrono::hours(1);
  ASSERT_TRUE(b.listen(url, once));
  ASSERT_TRUE(a.cache->set(kKey, encodeParams(record("back"))));
  ASSERT_TRUE(b.waitNotices(2));
  EXPECT_TRUE(b.waitFor("back"));
  b.clock.advance(1h);  // ages no longer count
  const int reads = b.counted->reads;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b.npub(), "back");
  EXPECT_EQ(b.counted->reads, reads);
}

}  // namespace
}  // namespace hg
