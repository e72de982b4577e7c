#include "zaps/watchlease.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/json/json.h"

#include "core/metrics.h"
#include "platform/log/log.h"
#include "zaps/waitforinvoice.h"

namespace hg {

WatchLeases::WatchLeases(kv::Store& store, std::string instance, LeaseTiming timing, Clock clock, Run run)
    : store_(store), instance_(std::move(instance)), timing_(timing), clock_(std::move(clock)), run_(std::move(run)) {}

WatchLeases::~WatchLeases() { stop(); }

Result<void> WatchLeases::add(WatchRecord w) {
  const std::string hash = w.record.ParsedInvoice.paymentHash;
  w.owner = instance_;
  w.leaseUntilMs = clock_() + timing_.ttl.count();
  w.progress = {};
  auto e = std::make_shared<Entry>();
  e->stored = encodeWatch(w);
  e->leaseUntilMs = w.leaseUntilMs;
  e->watch = std::move(w);
  if (auto r = store_.set(hash, e->stored); !r) return r;
  std::lock_guard lk(mu_);
  held_[hash] = std::move(e);
  return {};
}

std::shared_ptr<WatchLeases::Entry> WatchLeases::find(const std::string& hash) {
  std::lock_guard lk(mu_);
  auto it = held_.find(hash);
  return it == held_.end() ? nullptr : it->second;
}

// Lets go of the watch: marked lost (its runner stops) and out of the map,
// unless the map already holds a newer entry for the hash (taken back).
void WatchLeases::drop(const std::string& hash, const std::shared_ptr<Entry>& e) {
  e->lost = true;
  std::lock_guard lk(mu_);
  auto it = held_.find(hash);
  if (it != held_.end() && it->second == e) held_.erase(it);
}

bool WatchLeases::extend(const std::string& hash, Entry& e, const WatchProgress* progress) {
  WatchRecord next = e.watch;
  next.leaseUntilMs = clock_() + timing_.ttl.count();
  if (progress) next.progress = *progress;
  next.progress.claimed = true;
  std::string text = encodeWatch(next);
  auto r = store_.replace(hash, e.stored, text);
  if (!r) {
    if (r.error().isConflict()) {
      log.debug().str("payment hash", hash).msg("another instance took the watch over");
    } else {
      log.error().err(r.error()).str("payment hash", hash).msg("couldn't renew the watch's lease");
    }
    return false;
  }
  e.leaseUntilMs = next.leaseUntilMs;
  e.watch = std::move(next);
  e.stored = std::move(text);
  return true;
}

bool WatchLeases::held(const std::string& hash, uint64_t lease) {
  auto e = find(hash);
  if (!e || e->token != lease) return false;
  if (e->lost) return false;
  if (e->leaseUntilMs > clock_()) return true;
  // Renewals failed for longer than the lease: another instance may run it now.
  log.error().str("payment hash", hash).msg("the watch's lease ran out");
  drop(hash, e);
  return false;
}

bool WatchLeases::claim(const std::string& hash, uint64_t lease, const WatchProgress* progress) {
  if (!held(hash, lease)) return false;
  auto e = find(hash);
  if (!e || e->token != lease) return false;
  auto lk = e->lock();
  if (e->lost) return false;
  if (extend(hash, *e, progress)) return true;
  lk.unlock();
  drop(hash, e);
  return false;
}

void WatchLeases::forget(const std::string& hash, uint64_t lease) {
  auto e = find(hash);
  if (!e || e->token != lease) return;  // a later hold's record is not this runner's to delete
  auto lk = e->lock();
  // Conditional on the value this hold wrote last: a record taken over
  // meanwhile stays.
  if (auto r = store_.replace(hash, e->stored, std::nullopt); !r && !r.error().isConflict())
    log.error().err(r.error()).str("payment hash", hash).msg("couldn't delete the stored watch");
  lk.unlock();
  drop(hash, e);
}

void WatchLeases::renewAll() {
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> all;
  {
    std::lock_guard lk(mu_);
    all.assign(held_.begin(), held_.end());
  }
  const auto began = std::chrono::steady_clock::now();
  // Many leases per store call (one statement on PostgreSQL for hundreds).
  // A watch whose claim or end is being written just now is left out: that
  // write renews or deletes it itself. The others are marked renewing (one
  // lock at a time) until the batch's answer is applied: a claim or end
  // meanwhile waits for it, as it would for the entry's lock.
  for (std::size_t from = 0; from < all.size(); from += kRenewBatch) {
    const std::size_t to = std::min(all.size(), from + kRenewBatch);
    std::vector<std::size_t> slots;  // the entries' places in all
    std::vector<WatchRecord> nexts;
    std::vector<kv::Store::Replacement> list;
    const int64_t now = clock_();
    const int64_t until = now + timing_.ttl.count();
    std::vector<std::size_t> over;  // past their deadline, never claimed
    for (std::size_t i = from; i < to; ++i) {
      auto& [hash, e] = all[i];
      std::unique_lock lk(e->mu, std::try_to_lock);
      if (!lk || e->lost || e->renewing) continue;
      if (!e->watch.progress.claimed && e->watch.deadlineUnixMs + timing_.ttl.count() < now) {
        over.push_back(i);
        continue;
      }
      WatchRecord next = e->watch;
      next.leaseUntilMs = until;
      list.push_back({hash, e->stored, encodeWatch(next)});
      nexts.push_back(std::move(next));
      slots.push_back(i);
      e->renewing = true;
    }
    auto release = [&] {
      for (std::size_t slot : slots) {
        Entry& e = *all[slot].second;
        {
          std::lock_guard lk(e.mu);
          e.renewing = false;
        }
        e.renewDone.notify_all();
      }
    };
    auto applied = store_.replaceEach(list);
    if (!applied) {
      release();
      // A store failure keeps the entries until their leases run out by
      // this clock (held()), so that a short outage loses nothing; the round
      // ends here rather than wait on every batch.
      log.error()
          .err(applied.error())
          .num("watches", static_cast<long long>(list.size()))
          .msg("couldn't renew the watches' leases");
      return;
    }
    std::vector<std::size_t> lost;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& hash = all[slots[i]].first;
      Entry& e = *all[slots[i]].second;
      if ((*applied)[i]) {
        std::lock_guard lk(e.mu);
        e.leaseUntilMs = until;
        e.watch = std::move(nexts[i]);
        e.stored = std::move(list[i].value);
        continue;
      }
      // Taken over (or deleted): let go.
      auto have = store_.get(hash);
      if (!have && !have.error().isNotFound()) continue;
      if (!have || *have != e.stored) {
        log.debug().str("payment hash", hash).msg("another instance took the watch over");
        lost.push_back(slots[i]);
      }
    }
    release();
    for (std::size_t slot : lost) drop(all[slot].first, all[slot].second);
    // Their runner, if any, ended long ago or never started: the record goes.
    for (std::size_t slot : over) {
      auto& [hash, e] = all[slot];
      auto lk = e->lock();
      if (e->lost) continue;
      if (auto r = store_.replace(hash, e->stored, std::nullopt); r) {
        log.debug().str("NIP57 wait for payment", hash).msg("Timed out");
        serverMetrics().watchesTimedOut->inc();
      } else if (!r.error().isConflict()) {
        log.error().err(r.error()).str("payment hash", hash).msg("couldn't delete the stored watch");
        continue;  // tried again next round
      }
      lk.unlock();
      drop(hash, e);
    }
  }
  // A round longer than the renewal period means this instance holds more
  // watches than it can keep.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (took > timing_.renew)
    log.error().num("watches", static_cast<long long>(all.size())).num("ms", static_cast<long long>(took.count())).msg("renewing the watches' leases is falling behind");
}

void WatchLeases::scan() {
  struct Found {
    std::string key, value;
  };
  std::vector<Found> found;
  {
    std::unique_ptr<kv::Iterator> it = store_.iterate();
    for (it->seekToFirst(); it->valid(); it->next()) found.push_back({std::string(it->key()), std::string(it->value())});
    if (auto s = it->status(); !s) {
      log.error().err(s.error()).msg("couldn't read the stored watches");
      return;
    }
  }
  for (Found& f : found) {
    // A live lease needs no decoding (the invoice's is the costly part).
    if (json::PathValue l = json::pathInText(f.value, "lease"); l.type == json::PathValue::Type::Number) {
      int64_t until = 0;
      auto [end, ec] = std::from_chars(l.text.data(), l.text.data() + l.text.size(), until);
      if (ec == std::errc() && end == l.text.data() + l.text.size() && until > clock_()) continue;
    }
    auto w = decodeWatch(f.value);
    if (!w) {
      if (store_.replace(f.key, f.value, std::nullopt))
        log.error().err(w.error()).str("payment hash", f.key).msg("dropping a stored watch that does not decode");
      continue;
    }
    const int64_t now = clock_();
    if (w->leaseUntilMs > now) continue;  // its owner renews it
    if (find(f.key)) continue;            // held here; the renewal is late, not lost
    // A claimed watch is paid: it finishes its delivery whatever the time.
    const int countdown =
        w->progress.claimed ? 0 : pollsLeft(w->deadlineUnixMs, now, timing_.polls.period, timing_.polls.countdown);
    if (countdown < 0) {
      if (store_.replace(f.key, f.value, std::nullopt)) {
        log.debug().str("NIP57 wait for payment", f.key).msg("Timed out");
        serverMetrics().watchesTimedOut->inc();
      }
      continue;
    }
    auto e = std::make_shared<Entry>();
    e->watch = std::move(*w);
    e->watch.owner = instance_;
    e->watch.leaseUntilMs = now + timing_.ttl.count();
    e->stored = encodeWatch(e->watch);
    e->leaseUntilMs = e->watch.leaseUntilMs;
    auto r = store_.replace(f.key, f.value, e->stored);
    if (!r) {
      if (!r.error().isConflict())
        log.error().err(r.error()).str("payment hash", f.key).msg("couldn't take the watch over");
      continue;  // Conflict: another instance won it
    }
    {
      std::lock_guard lk(mu_);
      e->token = ++lastToken_;
      held_[f.key] = e;
    }
    log.debug().str("payment hash", f.key).num("polls left", countdown + 1).msg("took a watch over");
    run_(e->watch, countdown, e->token);
  }
}

void WatchLeases::start() {
  loop_ = std::thread([this] {
    auto nextRenew = std::chrono::steady_clock::now();
    auto nextScan = nextRenew;
    std::unique_lock lk(loopMu_);
    while (!stopping_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextRenew) {
        lk.unlock();
        renewAll();
        lk.lock();
        nextRenew = std::chrono::steady_clock::now() + timing_.renew;
      }
      if (now >= nextScan) {
        lk.unlock();
        scan();
        lk.lock();
        nextScan = std::chrono::steady_clock::now() + timing_.scan;
      }
      loopCv_.wait_until(lk, std::min(nextRenew, nextScan), [this] { return stopping_; });
    }
  });
}

void WatchLeases::stop() {
  {
    std::lock_guard lk(loopMu_);
    stopping_ = true;
  }
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

std::size_t WatchLeases::heldCount() {
  std::lock_guard lk(mu_);
  return held_.size();
}

}  // namespace hg
