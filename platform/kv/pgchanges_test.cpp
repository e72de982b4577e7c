#include "platform/kv/pgchanges.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kv/postgres.h"
#include "tests/support/pg_server.h"

namespace hg::kv {
namespace {

using namespace std::chrono_literals;

hg::testing::PgServer& pgServer() { return hg::testing::binaryPgServer(); }

// The events of one listener, in order, as text: "key:<key>", "any",
// "stale", "live", "down".
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  ChangeEvents sink() {
    auto add = [this](std::string e) {
      std::lock_guard g(mu);
      events.push_back(std::move(e));
      cv.notify_all();
    };
    return {[add](std::string_view k) { add("key:" + std::string(k)); }, [add] { add("any"); }, [add] { add("stale"); },
            [add](bool live) { add(live ? "live" : "down"); }};
  }
  std::size_t count(const std::string& e) {
    std::lock_guard g(mu);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), e));
  }
  // Waits (20 s at most, a failure bound) until e was recorded n times.
  bool waitCount(const std::string& e, std::size_t n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, 20s, [&] { return std::count(events.begin(), events.end(), e) >= static_cast<long>(n); });
  }
};

struct Fixture {
  std::string db = pgServer().createDatabase();
  std::unique_ptr<Store> store;
  Recorder rec;
  std::unique_ptr<ChangeListener> listener;

  explicit Fixture(ChangeListenerOptions o = {}) {
    auto st = openPostgres(pgServer().url(db), {.poolSize = 2, .announceChanges = true});
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text);
    if (st) store = std::move(st->store);
    listener = std::make_unique<ChangeListener>(pgServer().url(db), rec.sink(), std::move(o));
    EXPECT_TRUE(rec.waitCount("live", 1));
  }
};

// Every kind of committed write is announced with its key, also keys that
// are not text; a rolled-back batch announces nothing it changed.
TEST(ChangeListener, AnnouncesEveryCommittedWriteByKey) {
  Fixture f;
  ASSERT_TRUE(f.store);
  EXPECT_EQ(f.rec.count("stale"), 1u);  // the start: what came before is unknown
  const std::string binary("a\0\xff", 3);
  ASSERT_TRUE(f.store->set("alice@x", "1"));
  ASSERT_TRUE(f.store->write(Batch().set("bob@x", "2").set(binary, "3")));
  ASSERT_TRUE(f.store->replace("bob@x", "2", std::string_view("4")));
  ASSERT_TRUE(f.store->del("alice@x"));
  ASSERT_TRUE(f.store->set(std::string(5000, 'l'), "long"));
  EXPECT_FALSE(f.store->write(Batch().set("carol@x", "5").insert("bob@x", "6")));
  ASSERT_TRUE(f.store->set("last@x", "7"));
  for (const std::string& k : {std::string("alice@x"), std::string("bob@x"), binary, std::string("last@x")})
    EXPECT_TRUE(f.rec.waitCount("key:" + k, 1)) << k;
  EXPECT_TRUE(f.rec.waitCount("key:alice@x", 2));  // set and del
  EXPECT_TRUE(f.rec.waitCount("any", 1));          // the key too long for a notice
  EXPECT_EQ(f.rec.count("key:carol@x"), 0u);
  // A committed write's number was taken by the rolled-back batch too: the
  // gap it leaves is reported once it outlasts the grace.
  EXPECT_TRUE(f.rec.waitCount("stale", 2));
}

// A lost notice and one delayed past the grace are both found by the
// heartbeat and reported as stale; the delayed one still arrives.
TEST(ChangeListener, LostAndLateNoticesAreReportedStale) {
  for (auto lost : {true, false}) {
    SCOPED_TRACE(lost ? "lost" : "late");
    std::mutex mu;
    std::set<std::uint64_t> faulty;
    ChangeListenerOptions o;
    o.fault = [&](std::uint64_t n) -> std::optional<std::chrono::milliseconds> {
      std::lock_guard g(mu);
      if (!faulty.contains(n)) return 0ms;
      if (lost) return std::nullopt;
      return 1s;
    };
    {
      std::lock_guard g(mu);
      faulty = {2};  // the second change
    }
    Fixture f(o);
    ASSERT_TRUE(f.store);
    ASSERT_TRUE(f.store->set("first@x", "1"));
    ASSERT_TRUE(f.rec.waitCount("key:first@x", 1));
    ASSERT_TRUE(f.store->set("second@x", "2"));
    EXPECT_TRUE(f.rec.waitCount("stale", 2));
    if (lost) {
      EXPECT_EQ(f.rec.count("key:second@x"), 0u);
    } else {
      EXPECT_TRUE(f.rec.waitCount("key:second@x", 1));
    }
  }
}

// A listening connection that the server ends: down, then stale and live
// again once it listens anew, and later writes are announced.
TEST(ChangeListener, ReconnectsAfterItsConnectionIsEnded) {
  ChangeListenerOptions o;
  o.retry = 50ms;
  Fixture f(o);
  ASSERT_TRUE(f.store);
  PGconn* admin = PQconnectdb(pgServer().url(f.db).c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
  PQclear(PQexec(
      admin, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'harrowgap-changes'"));
  PQfinish(admin);
  EXPECT_TRUE(f.rec.waitCount("down", 1));
  EXPECT_TRUE(f.rec.waitCount("live", 2));
  EXPECT_GE(f.rec.count("stale"), 2u);
  ASSERT_TRUE(f.store->set("after@x", "1"));
  EXPECT_TRUE(f.rec.waitCount("key:after@x", 1));
}

}  // namespace
}  // namespace hg::kv
