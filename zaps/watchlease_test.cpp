#include "zaps/watchlease.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/codec/codec.h"
#include "platform/kv/postgres.h"
#include "tests/support/pg_server.h"
#include "tests/support/store_double.h"
#include "zaps/waitforinvoice.h"
#include "zaps/watch_testing.h"

namespace hg {
namespace {

const char* const kInvoice = testing::kExampleInvoice;
const std::string& kHash = testing::kExampleInvoiceHash;

// Fails its writes while `failing` is set (a store cut off); otherwise the
// wrapped store.
class Flaky : public testing::StoreDouble {
 public:
  explicit Flaky(kv::Store& in) : in_(in) {}
  bool failing = false;
  Result<std::string> get(std::string_view k) override { return in_.get(k); }
  Result<void> set(std::string_view k, std::string_view v) override { return failing ? fail("cut off") : in_.set(k, v); }
  Result<void> del(std::string_view k) override { return failing ? fail("cut off") : in_.del(k); }
  Result<void> replace(std::string_view k, std::string_view e, std::optional<std::string_view> v) override {
    return failing ? fail("cut off") : in_.replace(k, e, v);
  }
  std::unique_ptr<kv::Iterator> iterate() override { return in_.iterate(); }

 private:
  kv::Store& in_;
};

// Instances on one store, each with its own clock (milliseconds) and a list
// of the watches it was asked to run.
class Leases : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hg-lease-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto st = kv::open(dir_ + "/db");
    ASSERT_TRUE(st) << st.error().text;
    store_ = std::move(*st);
    flaky_ = std::make_unique<Flaky>(*store_);
  }
  void TearDown() override {
    nodes_.clear();
    flaky_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  struct Node {
    int64_t now = 0;
    std::vector<int> runs;  // the countdown of each watch it was given
    std::vector<uint64_t> tokens;  // and its lease token
    std::vector<bool> claimed;     // and whether an earlier owner had claimed it
    std::unique_ptr<WatchLeases> leases;
  };
  Node& node(const std::string& id, int64_t now, kv::Store* st = nullptr,
             LeaseTiming timing = LeaseTiming{std::chrono::milliseconds(3000)}) {
    auto n = std::make_unique<Node>();
    n->now = now;
    Node* raw = n.get();
    n->leases = std::make_unique<WatchLeases>(
        st ? *st : *store_, id, timing, [raw] { return raw->now; },
        [raw](const WatchRecord& w, int countdown, uint64_t lease) {
          raw->runs.push_back(countdown);
          raw->tokens.push_back(lease);
          raw->claimed.push_back(w.progress.claimed);
        });
    nodes_.push_back(std::move(n));
    return *raw;
  }
  static WatchRecord watch(int64_t deadline) {
    WatchRecord w;
    w.record.PR = kInvoice;
    w.record.ParsedInvoice.paymentHash = kHash;
    w.params.Kind = "lnd";
    w.deadlineUnixMs = deadline;
    return w;
  }
  Result<WatchRecord> stored() {
    auto v = store_->get(kHash);
    if (!v) return fail(v.error());
    return decodeWatch(*v);
  }

  std::string dir_;
  std::unique_ptr<kv::Store> store_;
  std::unique_ptr<Flaky> flaky_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(Leases, ALapsedLeaseIsTakenOverByOneInstanceWhichAloneMayPublish) {
  Node& a = node("a", 1000);
  Node& b = node("b", 3999);
  Node& c = node("c", 4000);
  ASSERT_TRUE(a.leases->add(watch(11000)));
  EXPECT_EQ(stored()->owner, "a");
  EXPECT_EQ(stored()->leaseUntilMs, 4000);

  b.leases->scan();  // a's lease still holds
  EXPECT_TRUE(b.runs.empty());

  b.now = 4000;
  b.leases->scan();
  c.leases->scan();
  // 7000 ms left at 100 ms a poll: 69 more after the first.
  EXPECT_EQ(b.runs, std::vector<int>{69});
  EXPECT_TRUE(c.runs.empty());
  EXPECT_EQ(stored()->owner, "b");

  a.now = 4000;
  EXPECT_FALSE(a.leases->held(kHash));
  EXPECT_FALSE(a.leases->claim(kHash));
  const uint64_t token = b.tokens.at(0);
  EXPECT_TRUE(b.leases->held(kHash, token));
  EXPECT_FALSE(b.leases->held(kHash, token + 1));
  EXPECT_TRUE(b.leases->claim(kHash, token));
  EXPECT_TRUE(stored()->progress.claimed);

  a.leases->forget(kHash);  // not a's any more: the record stays
  EXPECT_EQ(stored()->owner, "b");
  b.leases->forget(kHash, token + 1);  // not this hold's token: stays
  EXPECT_EQ(stored()->owner, "b");
  b.leases->forget(kHash, token);
  EXPECT_TRUE(store_->get(kHash).error().isNotFound());
  EXPECT_EQ(b.leases->heldCount(), 0u);
}

// A watch taken over runs the polls its deadline leaves by the timing the
// leases were given (the runtime's watch timing is not theirs to read).
TEST_F(Leases, ATakenOverWatchGetsThePollsLeftByItsOwnTiming) {
  using namespace std::chrono_literals;
  ScopedRuntime other([](Runtime& rt) { rt.watchTiming = {5ms, 3}; });
  struct Case {
    WatchTiming polls;
    int want;  // 7000 ms left at the takeover
  } cases[] = {{{100ms, 100}, 69}, {{50ms, 100}, 100}, {{50ms, 500}, 139}, {{1000ms, 100}, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.polls.period.count());
    Node& a = node("a", 1000);
    Node& b = node("b", 4000, nullptr, LeaseTiming{3000ms, 1000ms, 1000ms, c.polls});
    ASSERT_TRUE(a.leases->add(watch(11000)));
    b.leases->scan();
    EXPECT_EQ(b.runs, std::vector<int>{c.want});
    ASSERT_TRUE(store_->del(kHash));
  }
}

// The owner claims the paid watch (its receipt and message going out) and
// dies before deleting it: the instance taking it over is told so, and a
// watch taken over unclaimed is not.
TEST_F(Leases, ATakeoverAfterTheOwnersClaimKnowsOfTheClaim) {
  for (bool claimedFirst : {false, true}) {
    SCOPED_TRACE(claimedFirst);
    Node& a = node("a", 1000);
    Node& b = node("b", 4000);
    ASSERT_TRUE(a.leases->add(watch(11000)));
    if (claimedFirst) {
      ASSERT_TRUE(a.leases->claim(kHash));
    }
    b.now = stored()->leaseUntilMs;
    b.leases->scan();
    ASSERT_EQ(b.claimed, std::vector<bool>{claimedFirst});
    EXPECT_EQ(stored()->owner, "b");
    EXPECT_EQ(stored()->progress.claimed, claimedFirst);
    ASSERT_TRUE(store_->del(kHash));
  }
}

// A watch whose deadline has passed is over unless it was claimed (paid):
// a claimed one is taken over with its delivery's progress, to send what was
// not sent; an unclaimed one is deleted as timed out.
TEST_F(Leases, PastItsDeadlineOnlyAClaimedWatchIsTakenOver) {
  nostr::Event dm;
  dm.id = std::string(64, 'd');
  dm.kind = 4;
  dm.tags = std::vector<nostr::Tag>{{"p", "ab"}};
  for (bool claimedFirst : {false, true}) {
    SCOPED_TRACE(claimedFirst);
    Node& a = node("a", 1000);
    Node& b = node("b", 9000);  // past the lease (4000) and the deadline (5000)
    ASSERT_TRUE(a.leases->add(watch(5000)));
    if (claimedFirst) {
      WatchProgress progress;
      progress.receiptSent = true;
      progress.message = dm;
      ASSERT_TRUE(a.leases->claim(kHash, 0, &progress));
    }
    b.leases->scan();
    if (claimedFirst) {
      EXPECT_EQ(b.runs, std::vector<int>{0});
      auto w = stored();
      ASSERT_TRUE(w) << w.error().text;
      EXPECT_EQ(w->owner, "b");
      EXPECT_TRUE(w->progress.claimed && w->progress.receiptSent && !w->progress.messageSent);
      ASSERT_TRUE(w->progress.message);
      EXPECT_EQ(w->progress.message->id, dm.id);
      ASSERT_TRUE(store_->del(kHash));
    } else {
      EXPECT_TRUE(b.runs.empty());
      EXPECT_TRUE(store_->get(kHash).error().isNotFound());
    }
  }
}

// A watch held here whose runner never started (or ended without a word)
// is not renewed past its deadline and one lease more: its record goes. A
// claimed one is being delivered and keeps its lease.
TEST_F(Leases, AHeldWatchPastItsDeadlineIsNotRenewed) {
  for (bool claimedFirst : {false, true}) {
    SCOPED_TRACE(claimedFirst);
    Node& a = node("a", 1000);
    ASSERT_TRUE(a.leases->add(watch(5000)));
    if (claimedFirst) {
      ASSERT_TRUE(a.leases->claim(kHash));
    }
    a.now = 7900;  // within the deadline and one lease: renewed
    a.leases->renewAll();
    EXPECT_TRUE(a.leases->held(kHash));
    a.now = 8001;
    a.leases->renewAll();
    EXPECT_EQ(a.leases->held(kHash), claimedFirst);
    EXPECT_EQ(store_->get(kHash).has_value(), claimedFirst);
    if (claimedFirst) {
      EXPECT_EQ(stored()->leaseUntilMs, 11001);
      a.leases->forget(kHash);
    }
    EXPECT_EQ(a.leases->heldCount(), 0u);
  }
}

TEST_F(Leases, ScannersRacingForALapsedWatchHaveOneWinner) {
  for (int round = 0; round < 20; ++round) {
    WatchRecord w = watch(20000);
    w.owner = "dead";
    w.leaseUntilMs = 1000;
    ASSERT_TRUE(store_->set(kHash, encodeWatch(w)));
    Node& b = node("b", 5000);
    Node& c = node("c", 5000);
    std::latch go(2);
    std::thread tb([&] { go.arrive_and_wait(); b.leases->scan(); });
    std::thread tc([&] { go.arrive_and_wait(); c.leases->scan(); });
    tb.join();
    tc.join();
    EXPECT_EQ(b.runs.size() + c.runs.size(), 1u);
    EXPECT_EQ(stored()->owner, b.runs.empty() ? "c" : "b");
  }
}

TEST_F(Leases, RenewalKeepsTheWatchAndFindsATakeover) {
  Node& a = node("a", 1000);
  Node& b = node("b", 3500);
  ASSERT_TRUE(a.leases->add(watch(20000)));
  a.now = 3500;
  a.leases->renewAll();
  b.now = 6000;  // past the first lease, within the renewed one
  b.leases->scan();
  EXPECT_TRUE(b.runs.empty());
  EXPECT_EQ(stored()->leaseUntilMs, 6500);

  // b's clock runs ahead: it takes the watch while a still thinks it holds
  // it; a's next renewal finds b's record and lets go.
  b.now = 6500;
  b.leases->scan();
  ASSERT_EQ(b.runs.size(), 1u);
  a.now = 4000;
  EXPECT_TRUE(a.leases->held(kHash));
  a.leases->renewAll();
  EXPECT_FALSE(a.leases->held(kHash));
  EXPECT_FALSE(a.leases->claim(kHash));
  EXPECT_EQ(a.leases->heldCount(), 0u);
  EXPECT_EQ(stored()->owner, "b");
}

// Holds a renewal batch after its write, before its answer is applied,
// until released.
class HeldRenewal : public testing::StoreDouble {
 public:
  explicit HeldRenewal(kv::Store& in) : in_(in) {}
  std::promise<void> written, release;
  Result<std::string> get(std::string_view k) override { return in_.get(k); }
  Result<void> set(std::string_view k, std::string_view v) override { return in_.set(k, v); }
  Result<void> del(std::string_view k) override { return in_.del(k); }
  Result<void> replace(std::string_view k, std::string_view e, std::optional<std::string_view> v) override {
    return in_.replace(k, e, v);
  }
  Result<std::vector<bool>> replaceEach(const std::vector<Replacement>& list) override {
    auto r = in_.replaceEach(list);
    written.set_value();
    release.get_future().wait();
    return r;
  }
  std::unique_ptr<kv::Iterator> iterate() override { return in_.iterate(); }

 private:
  kv::Store& in_;
};

// Waits (10 s at most) until thread tid of this process sleeps in the kernel.
bool waitAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 10000; ++i) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A claim made while a renewal of the watch is being written waits for
// the renewal's answer and then writes over the renewed record: it is not
// mistaken for a takeover.
TEST_F(Leases, AClaimDuringARenewalWaitsForItsAnswer) {
  HeldRenewal held(*store_);
  Node& a = node("a", 1000, &held);
  ASSERT_TRUE(a.leases->add(watch(20000)));
  a.now = 2000;
  std::thread renewing([&] { a.leases->renewAll(); });
  held.written.get_future().wait();  // the store has the renewed lease, the entry not yet
  std::atomic<pid_t> claimer{0};
  std::promise<bool> claimed;
  std::thread claiming([&] {
    claimer = gettid();
    claimed.set_value(a.leases->claim(kHash));
  });
  while (claimer == 0) std::this_thread::yield();
  EXPECT_TRUE(waitAsleep(claimer));  // waiting for the renewal
  held.release.set_value();
  renewing.join();
  claiming.join();
  EXPECT_TRUE(claimed.get_future().get());
  EXPECT_TRUE(a.leases->held(kHash));
  auto w = stored();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->owner, "a");
  EXPECT_TRUE(w->progress.claimed);
  EXPECT_EQ(w->leaseUntilMs, 5000);
}

TEST_F(Leases, ACutOffOwnerKeepsTheWatchUntilItsLeaseRunsOutThenTakesItBack) {
  Node& a = node("a", 1000, flaky_.get());
  ASSERT_TRUE(a.leases->add(watch(20000)));
  flaky_->failing = true;
  a.now = 2000;
  a.leases->renewAll();
  EXPECT_TRUE(a.leases->held(kHash));
  a.now = 4000;
  EXPECT_FALSE(a.leases->held(kHash));  // its runner stops here
  flaky_->failing = false;
  a.leases->scan();
  ASSERT_EQ(a.runs.size(), 1u);
  // The new runner holds it; the first one, should it still be about, not.
  EXPECT_TRUE(a.leases->held(kHash, a.tokens[0]));
  EXPECT_FALSE(a.leases->held(kHash, 0));
  EXPECT_FALSE(a.leases->claim(kHash, 0));
  EXPECT_TRUE(a.leases->claim(kHash, a.tokens[0]));
  EXPECT_EQ(stored()->leaseUntilMs, 7000);
  a.leases->forget(kHash, 0);  // the first runner ending late deletes nothing
  EXPECT_TRUE(stored().has_value());
  a.leases->forget(kHash, a.tokens[0]);
  EXPECT_TRUE(store_->get(kHash).error().isNotFound());
}

TEST_F(Leases, ScanDeletesWhatCannotRunAndTakesUnleasedRecords) {
  struct Case {
    const char* what;
    std::string value;     // the stored record
    bool runs;             // the scanner runs it
    bool kept;             // the record is still there afterwards
  };
  WatchRecord unleased = watch(9000);  // as a single instance writes it
  WatchRecord late = watch(4999);
  late.owner = "gone";
  late.leaseUntilMs = 2000;
  WatchRecord live = watch(9000);
  live.owner = "alive";
  live.leaseUntilMs = 5001;
  const Case cases[] = {
      {"no owner: taken at once", encodeWatch(unleased), true, true},
      {"deadline passed while nobody renewed", encodeWatch(late), false, false},
      {"a live lease is left alone", encodeWatch(live), false, true},
      {"undecodable", "{\"pr\":", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store_->set(kHash, c.value));
    Node& n = node("n", 5000);
    n.leases->scan();
    EXPECT_EQ(n.runs.size(), c.runs ? 1u : 0u);
    EXPECT_EQ(store_->get(kHash).has_value(), c.kept);
    (void)store_->del(kHash);
  }
}

// Renewals of more watches than one store call takes, on PostgreSQL (one
// statement per batch): every lease this instance still holds is extended;
// the one another instance took over meanwhile, and the one deleted, are
// let go; nothing else changes hands.
TEST_F(Leases, ManyLeasesRenewInBatchesAndTakeoversAreFound) {
  hg::testing::PgServer pg;
  std::string why;
  ASSERT_TRUE(pg.start(&why)) << why;
  auto opened = kv::openPostgres(pg.url(pg.createDatabase()), {.poolSize = 2, .table = "watches"});
  ASSERT_TRUE(opened) << opened.error().text;
  kv::Store& st = *opened->store;
  const std::size_t n = 2 * WatchLeases::kRenewBatch + 3;
  Node& a = node("a", 1000, &st);
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < n; ++i) {
    WatchRecord w = watch(60000);
    w.record.ParsedInvoice.paymentHash = codec::hexEncode(std::string(1, char(i >> 8)) + char(i & 0xff));
    hashes.push_back(w.record.ParsedInvoice.paymentHash);
    ASSERT_TRUE(a.leases->add(w));
  }
  // Another instance has taken one over (in the middle of the second
  // batch); another record is gone.
  const std::string& taken = hashes[WatchLeases::kRenewBatch + 7];
  const std::string& gone = hashes[n - 1];
  auto was = decodeWatch(st.get(taken).value()).value();
  was.owner = "b";
  was.leaseUntilMs = 9000;
  ASSERT_TRUE(st.set(taken, encodeWatch(was)));
  ASSERT_TRUE(st.del(gone));

  a.now = 2000;
  a.leases->renewAll();
  EXPECT_EQ(a.leases->heldCount(), n - 2);
  for (const std::string& h : hashes) {
    SCOPED_TRACE(h);
    if (h == gone) {
      EXPECT_FALSE(a.leases->held(h));
      continue;
    }
    auto w = decodeWatch(st.get(h).value()).value();
    if (h == taken) {
      EXPECT_FALSE(a.leases->held(h));
      EXPECT_EQ(w.owner, "b");
      EXPECT_EQ(w.leaseUntilMs, 9000);
    } else {
      EXPECT_TRUE(a.leases->held(h));
      EXPECT_EQ(w.owner, "a");
      EXPECT_EQ(w.leaseUntilMs, 5000);
    }
  }
  nodes_.clear();  // before the store they use
}

}  // namespace
}  // namespace hg
