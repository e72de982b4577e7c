/*
 * Keeps payment watches in the runtime's store from the callback until they end, and starts the
 * remaining ones again at start-up. Storing, recording progress, forgetting and resuming do
 * nothing without a watch store, hand over to the leases when the runtime has them, and otherwise
 * work on the store directly. A record's key is its invoice's payment hash, which ties these calls
 * together.
 */
#include "zaps/watchstore.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "core/metrics.h"
#include "core/runtime.h"
#include "platform/log/log.h"
#include "zaps/waitforinvoice.h"
#include "zaps/watchlease.h"

namespace hg {

namespace {

// Wall-clock time, because deadlines are stored and compared after a restart, where a steady
// clock's readings would mean nothing.
int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Only builds the leases; resumeWatches starts them. The callback passes on the lease token, which
// the watch needs later for watchHeld, recordProgress and forgetWatch.
WatchLeases* shareWatches(kv::Store& st, const std::string& instance, const LeaseTiming& timing) {
  return new WatchLeases(st, instance, timing, nowUnixMs, [](const WatchRecord& w, int countdown, uint64_t lease) {
    // A watch taken over runs on the installed runtime, the one holding these leases.
    WaitForInvoicePaid(runtime(), w.record, w.params, WatchStart{countdown, true, lease, w.deadlineUnixMs, w.progress});
  });
}

bool watchHeld(const Runtime& rt, const std::string& paymentHash, uint64_t lease) {
  WatchLeases* leases = rt.watchLeases;
  return !leases || leases->held(paymentHash, lease);
}

bool recordProgress(const Runtime& rt, const WatchRecord& w, uint64_t lease) {
  const std::string& hash = w.record.ParsedInvoice.paymentHash;
  // With nowhere to record, delivery may still go on, hence true.
  if (!rt.watchDb || hash.empty()) return true;
  if (rt.watchLeases) return rt.watchLeases->claim(hash, lease, &w.progress);
  // Replaces the whole record, so w must carry the invoice, params and deadline as well as the
  // progress, or a restart could not resume it.
  if (auto r = rt.watchDb->set(hash, encodeWatch(w)); !r) {
    log.error().err(r.error()).str("payment hash", hash).msg("couldn't record the watch's delivery");
    return false;
  }
  return true;
}

Result<void> storeWatch(const Runtime& rt, const WatchRecord& w) {
  kv::Store* st = rt.watchDb;
  const std::string& hash = w.record.ParsedInvoice.paymentHash;
  // The key comes from ParsedInvoice, not PR: a record with only PR filled in is not stored, and
  // the call still succeeds.
  if (!st || hash.empty()) return {};
  if (rt.watchLeases) return rt.watchLeases->add(w);
  return st->set(hash, encodeWatch(w));
}

// The lease token matters only with leases; a single store deletes by hash alone.
void forgetWatch(const Runtime& rt, const std::string& paymentHash, uint64_t lease) {
  kv::Store* st = rt.watchDb;
  if (!st || paymentHash.empty()) return;
  if (rt.watchLeases) return rt.watchLeases->forget(paymentHash, lease);
  if (auto r = st->del(paymentHash); !r)
    log.error().err(r.error()).str("payment hash", paymentHash).msg("couldn't delete the stored watch");
}

void resumeWatches(const Runtime& rt) {
  kv::Store* st = rt.watchDb;
  if (!st) return;
  if (rt.watchLeases) return rt.watchLeases->start();
  struct Stored {
    std::string key;
    Result<WatchRecord> watch;
  };
  // Records are collected first and acted on after the iterator is gone, since both dropping a
  // record and running a watch can delete from the same store.
  std::vector<Stored> found;
  {
    std::unique_ptr<kv::Iterator> it = st->iterate();
    for (it->seekToFirst(); it->valid(); it->next())
      found.push_back(Stored{std::string(it->key()), decodeWatch(it->value())});
    // A failed read is only logged; the records read before it are still resumed.
    if (auto s = it->status(); !s) log.error().err(s.error()).msg("couldn't read the stored watches");
  }
  const WatchTiming timing = rt.watchTiming;
  for (Stored& s : found) {
    if (!s.watch) {
      log.error().err(s.watch.error()).str("payment hash", s.key).msg("dropping a stored watch that does not decode");
      // Uses the store key, because a record that did not decode has no payment hash to offer.
      forgetWatch(rt, s.key);
      continue;
    }
    // A claimed watch is paid: it finishes its delivery whatever the time.
    const int countdown = s.watch->progress.claimed
                              ? 0
                              : pollsLeft(s.watch->deadlineUnixMs, nowUnixMs(), timing.period, timing.countdown);
    // Only a negative count means timed out. A claimed watch has 0 and goes on; an unclaimed one
    // with far more periods left than timing.countdown gets just timing.countdown polls.
    if (countdown < 0) {
      log.debug().str("NIP57 wait for payment", s.key).msg("Timed out");
      serverMetrics().watchesTimedOut->inc();
      forgetWatch(rt, s.key);
      continue;
    }
    // The lease token is 0 because this path runs without leases. The stored deadline is handed on
    // unchanged, so a restart does not extend the watch.
    WaitForInvoicePaid(rt, s.watch->record, s.watch->params,
                       WatchStart{countdown, true, 0, s.watch->deadlineUnixMs, s.watch->progress});
  }
  if (!found.empty()) log.debug().num("watches", static_cast<long long>(found.size())).msg("resumed stored watches");
}

}  // namespace hg
