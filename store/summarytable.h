// A compact table of record summaries (store/summary.h) by store key, sized
// for millions of users: each entry is one allocation of about 90 bytes (key,
// limits, flags, the decoded key, the forward target), found through an
// open-addressing index of 16 bytes a slot.
//
// Freshness is the caller's (RecordCache): drop() removes a key and bumps
// its shard's write count; a summary built from a read that began before a
// drop is refused by keep() (the token it was given no longer matches).
// During a preload (beginPreload..endPreload) every dropped key is also
// remembered, and preload() skips those keys, so a snapshot older than the
// write never enters the table.
// Size: at most budgetBytes (entries and index together, divided evenly
// among the shards); keep() drops arbitrary entries of the shard to make
// room, preload() refuses once the shard is full.
// Thread safety: any thread at once; one lock per shard, held only for a
// look-up, an insertion or a drop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "store/openindex.h"
#include "store/summary.h"

namespace hg {

class SummaryTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SummaryTable(std::size_t budgetBytes);
  ~SummaryTable();
  SummaryTable(const SummaryTable&) = delete;
  SummaryTable& operator=(const SummaryTable&) = delete;

  struct Lookup {
    std::optional<RecordSummary> hit;
    std::uint64_t token = 0;  // for keep() after a miss
  };
  // The summary of key when one is kept and was loaded at or after
  // notBefore (Clock::time_point::min(): any age).
  Lookup find(std::string_view key, Clock::time_point notBefore) const;
  // Keeps s for key, loaded at `loaded`, unless a drop of the key's shard
  // came after the find() that gave token. Summaries too large to keep
  // (a text over 64 KiB) are not.
  void keep(std::string_view key, std::uint64_t token, const RecordSummary& s, Clock::time_point loaded);
  void drop(std::string_view key);

  void beginPreload();
  // Keeps s unless the key was dropped since beginPreload() or is kept
  // already. False once the key's shard is full.
  bool preload(std::string_view key, const RecordSummary& s, Clock::time_point loaded);
  void endPreload();
  // Whether key was dropped since beginPreload() (false outside a preload).
  bool droppedDuringPreload(std::string_view key) const;

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Entry;
  struct alignas(64) Shard {  // a cache line of its own: shards are locked from every core
    mutable std::mutex mu;
    OpenIndex<Entry, 3> index;
    std::size_t bytes = 0;  // entries, without the index
    std::size_t hand = 0;   // where the next eviction looks
    std::uint64_t writes = 0;
    bool preloading = false;
    std::unordered_set<std::string> droppedInPreload;
  };
  static constexpr std::size_t kShards = 256;

  static std::uint64_t hashOf(std::string_view key);
  Shard& shardOf(std::uint64_t h) const { return shards_[h >> 56]; }
  // Inserts or replaces under the shard's lock; evict: make room by dropping
  // other entries, else refuse when the shard is full.
  bool put(Shard& sh, std::uint64_t h, std::string_view key, const RecordSummary& s, Clock::time_point loaded,
           bool evict);
  void eraseAt(Shard& sh, std::size_t i);

  std::size_t perShard_;
  mutable Shard shards_[kShards];
};

}  // namespace hg
