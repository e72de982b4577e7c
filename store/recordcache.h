// A key-value store in front of the real one that keeps decoded user
// records, so that the hot read paths (the first pay stage, NIP-05) neither
// read the store nor decode JSON per request.
//
// Freshness: every set, del and batch through this store drops the key's entry
// once the write has returned, before the writer can acknowledge it, and a
// record read from the store while a write of the same shard was under way
// is not kept. A read that starts after a write was acknowledged therefore
// never sees an older record. Writes that bypass this object (another
// process on a shared store) are not seen: for such stores set maxAge, and
// entries older than it are read again (revalidated) before use. When the
// shared store announces its changes (platform/kv/pgchanges.h, listen()),
// entries stay until a notice drops them instead; while the notices do not
// flow (before the first, after the connection is lost) maxAge holds again,
// and a stale report makes every entry read before it a miss.
// Size: at most maxEntries records are kept (an arbitrary one is dropped
// when a shard is full); a miss costs one store read and one decode.
// Beside the records it keeps their summaries (store/summary.h), what the
// first pay stage and NIP-05 answer from, in a compact table of its own
// (store/summarytable.h) with the same freshness rules, bounded by
// summaryBytes, and the answers kept ready as bytes (store/readyanswers.h),
// bounded by answerBytes, again with the same rules. With preload (a store
// of this process's alone) a thread fills both from the whole store at
// start, so that a first request for any user finds it; answers are built
// there by buildAnswer. The destructor stops and joins that thread.
// Thread safety: any thread may use it at once; shards have their own lock,
// held only to look up, insert or drop an entry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/base/result.h"
#include "platform/kv/kv.h"
#include "platform/kv/pgchanges.h"
#include "store/db.h"
#include "store/keyhash.h"
#include "store/readyanswers.h"
#include "store/summarytable.h"

namespace hg {

class RecordCache final : public kv::Store {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t maxEntries = 65536;
    // 0: entries stay until a write drops them (the store is this process's alone).
    std::chrono::milliseconds maxAge{0};
    // About 120 bytes a user: 1.5 GiB hold some thirteen million.
    std::size_t summaryBytes = std::size_t{1536} << 20;
    // Answers kept ready as bytes: some 700 bytes a user without a picture.
    std::size_t answerBytes = std::size_t{256} << 20;
    // Fill the summaries from the whole store at start (ignored with maxAge,
    // unless announced).
    bool preload = false;
    // The store's changes are announced to this cache through listen().
    bool announced = false;
    // Whether the constructor starts that preload; else startPreload() does.
    bool preloadAtOnce = true;
    // The answer of a kind for a stored record, under its stored name and
    // domain; empty: none to keep. Called by the preload thread.
    std::function<std::string(ReadyAnswers::Kind, const Params&)> buildAnswer = nullptr;
    // The time entries' ages are measured by (tests drive it); null: the
    // steady clock.
    std::function<Clock::time_point()> now = nullptr;
  };
  using Record = std::shared_ptr<const Params>;

  RecordCache(std::unique_ptr<kv::Store> inner, Options options);
  ~RecordCache() override;

  // The decoded record stored under key (Name and Domain as stored). No
  // record: the store's not-found error; undecodable: the decoder's error
  // (neither is kept).
  Result<Record> record(std::string_view key);
  // The summary of the record stored under key; failures as record().
  Result<RecordSummary> summary(std::string_view key);
  // The ready answer of kind for key, built for name and domain (a miss
  // when none is, or when it is older than maxAge).
  ReadyAnswers::Lookup answer(ReadyAnswers::Kind kind, std::string_view key, std::string_view name,
                              std::string_view domain) const;
  // Keeps body, built after the answer() look-up that gave found.token.
  void keepAnswer(ReadyAnswers::Kind kind, std::string_view key, const ReadyAnswers::Lookup& found,
                  std::string_view name, std::string_view domain, ReadyAnswers::Bytes body);
  // Starts the preload when the options deferred it; once.
  void startPreload();
  // The events a change listener of the store hands this cache.
  kv::ChangeEvents changeEvents();
  // Keeps the listener (built on changeEvents()) until this cache goes,
  // and waits up to `wait` for its notices to flow. False if they do not
  // yet (entries are then revalidated by age until they do).
  bool listen(std::unique_ptr<kv::ChangeListener> listener, std::chrono::milliseconds wait);
  // Blocks until the preload (if any) has ended; for tests and tools.
  void waitPreloaded();

  // kv::Store: forwarded; set and del drop the key's entry after the write.
  Result<std::string> get(std::string_view key) override { return inner_->get(key); }
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> del(std::string_view key) override;
  std::unique_ptr<kv::Iterator> iterate() override { return inner_->iterate(); }
  // Drops the entry of every key the batch names, after the write.
  Result<void> write(const kv::Batch& batch) override;
  // Forwarded; drops the key's entry after the write.
  Result<void> replace(std::string_view key, std::string_view expected, std::optional<std::string_view> value) override;
  // Forwarded; drops every listed key's entry after the call.
  Result<std::vector<bool>> replaceEach(const std::vector<Replacement>& list) override;
  bool shared() const override { return inner_->shared(); }

  std::size_t size() const;
  const SummaryTable& summaries() const { return summaries_; }
  const ReadyAnswers& answers() const { return answers_; }

 private:
  struct Entry {
    Record rec;
    Clock::time_point loaded;
  };
  struct alignas(64) Shard {  // a cache line of its own: shards are locked from every core
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> map;
    std::uint64_t writes = 0;  // bumped by every drop: a load that saw another value is not kept
  };
  static constexpr std::size_t kShards = 64;
  Shard& shardOf(std::size_t h) { return shards_[h % kShards]; }
  void drop(std::string_view key);
  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
  // What an entry must have been loaded at or after to be used now.
  Clock::time_point notBefore(Clock::time_point at) const;
  // The record as the inner store holds it now; a key gone there is dropped here too.
  Result<Params> load(std::string_view key);
  void preload();
  // Keeps the ready answers of one preloaded record; used counts the bytes
  // kept so far. False once the answers' room is mostly taken.
  bool preloadAnswers(std::string_view key, const Params& p, Clock::time_point loaded, std::size_t& used);

  std::unique_ptr<kv::Store> inner_;
  Options options_;
  std::size_t perShard_;
  Shard shards_[kShards];
  SummaryTable summaries_;
  ReadyAnswers answers_;
  std::atomic<bool> stop_{false};
  std::thread preloader_;
  // Announced stores: entries loaded before validFrom_ are misses, and
  // while revalidate_ those older than maxAge too.
  std::atomic<Clock::rep> validFrom_{Clock::time_point::min().time_since_epoch().count()};
  std::atomic<bool> revalidate_{true};
  std::mutex liveMu_;
  std::condition_variable liveCv_;
  std::unique_ptr<kv::ChangeListener> listener_;  // last: it goes first
};

}  // namespace hg
