// Payment watches on a store that several server instances share: each
// stored watch is run by one instance at a time, the one holding its lease.
//  - add() stores a new watch with this instance as owner and a lease of
//    ttl; renewAll() extends the leases of the watches this instance holds,
//    every `renew`: one conditional write per watch, kRenewBatch of them per
//    store call (kv::Store::replaceEach).
//  - scan() reads every stored watch; one whose lease lapsed (its owner
//    stopped renewing: killed, stopped, cut off) is taken over by a
//    conditional replace, so of several instances exactly one wins, and is
//    run with the polls left until its deadline (by timing.polls). A lapsed
//    watch whose deadline passed is deleted ("Timed out"); an undecodable
//    one is logged and deleted.
//  - An owner whose renewal met another owner's record, or whose lease ran
//    out by its own clock, no longer holds the watch (held() false) and
//    stops it; claim() before publishing is a conditional write too, so a
//    receipt or direct message is sent only by the instance that holds the
//    watch. The claim and the delivery's progress stay in the record: a
//    watch taken over after it is handed to Run with them, so that it sends
//    only what was not sent, even when its deadline has passed meanwhile.
//  - A watch held here past its deadline (and one ttl more) that was never
//    claimed is over whether or not its runner ever started (a callback
//    whose answer was never written starts none): renewAll() deletes it
//    rather than renew it until the process exits.
//  - forget() deletes the record only while it is the one this instance
//    wrote last.
// Leases compare wall-clock times of different machines: their clocks must
// agree to well within ttl.
// Failures of the store are logged; a watch whose lease cannot be renewed
// lapses and is taken over later (by this instance too).
// The store, the clock and the timing are the ones handed in; nothing is
// read from the runtime.
// Thread safety: any thread; start() runs renewAll and scan on a thread of
// its own until stop() or destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "platform/base/result.h"
#include "platform/kv/kv.h"
#include "zaps/watchrecord.h"

namespace hg {

struct LeaseTiming {
  std::chrono::milliseconds ttl{3000};
  std::chrono::milliseconds renew{1000};
  std::chrono::milliseconds scan{1000};
  // The watches' own: what a watch taken over has left of its polls.
  WatchTiming polls{};
};

class WatchLeases {
 public:
  static constexpr std::size_t kRenewBatch = 500;
  using Clock = std::function<int64_t()>;  // wall-clock Unix milliseconds
  // Starts a watch taken over, with its polls left and its lease token;
  // returns at once.
  using Run = std::function<void(const WatchRecord&, int countdown, uint64_t lease)>;

  WatchLeases(kv::Store& store, std::string instance, LeaseTiming timing, Clock clock, Run run);
  ~WatchLeases();

  const std::string& instance() const { return instance_; }

  // Stores w (its payment hash the key) as held by this instance, under
  // lease token 0. A watch taken over gets a token of its own (Run), so
  // that a runner of an earlier hold of the same watch on this instance
  // never passes for the runner of a later one.
  Result<void> add(WatchRecord w);
  // True while this instance holds the watch under that token and its lease
  // has not run out. Never waits on the store.
  bool held(const std::string& hash, uint64_t lease = 0);
  // Marks the held watch as being published (with progress, how far its
  // delivery got), with a fresh lease; false when this instance does not
  // hold it (any more) or the store failed.
  bool claim(const std::string& hash, uint64_t lease = 0, const WatchProgress* progress = nullptr);
  // The watch held under that token ended: deletes its record unless
  // another instance took it over, and lets go of it.
  void forget(const std::string& hash, uint64_t lease = 0);

  void renewAll();
  void scan();

  void start();
  void stop();

  // Watches held now (for tests).
  std::size_t heldCount();

 private:
  struct Entry {
    // Held while the watch's claim or end is written. A renewal marks the
    // entry (renewing) and lets go of mu while its batch is written, so
    // that it never holds the locks of a whole batch; claim and forget wait
    // for the mark to clear (lock()).
    std::mutex mu;
    bool renewing = false;  // under mu
    std::condition_variable renewDone;
    std::unique_lock<std::mutex> lock() {
      std::unique_lock lk(mu);
      renewDone.wait(lk, [this] { return !renewing; });
      return lk;
    }
    WatchRecord watch;   // under mu, stable while renewing
    std::string stored;  // the exact value in the store
    // Read by held() without mu, so that a watch's poll never waits on a
    // store write.
    std::atomic<bool> lost{false};
    std::atomic<int64_t> leaseUntilMs{0};
    uint64_t token = 0;
  };
  std::shared_ptr<Entry> find(const std::string& hash);
  void drop(const std::string& hash, const std::shared_ptr<Entry>& e);
  // Writes e's watch with a fresh lease over e->stored; e->mu held.
  bool extend(const std::string& hash, Entry& e, const WatchProgress* progress);

  kv::Store& store_;
  const std::string instance_;
  const LeaseTiming timing_;
  const Clock clock_;
  const Run run_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> held_;
  uint64_t lastToken_ = 0;  // under mu_
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace hg
