// Answers kept ready as bytes, by store key: the body of a user's first pay
// stage and of their NIP-05 answer, built once per change of the record and
// shared (never changed once kept) with every request that answers it.
//
// An answer holds the name and domain it was built for (both appear in the
// bytes): find() hits only for the very same texts. Freshness is the
// caller's (RecordCache), as for the summaries: drop() removes a key's
// answers and bumps its shard's write count, and keep() refuses an answer
// built from a read that began before a drop (its token no longer matches).
// Entries are found through an open-addressing index (store/openindex.h)
// kept at most half full: a look-up of a key with no entry (most of them,
// with more users than room) reads about one cache line.
// Size: at most budgetBytes (bodies, texts, bookkeeping and the index,
// divided evenly among the shards); keep() refuses an answer that does not
// fit in its shard's share (a write's drop makes room again).
// Thread safety: any thread at once; one lock per shard, held only for a
// look-up, an insertion or a drop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "store/openindex.h"

namespace hg {

class ReadyAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::shared_ptr<const std::string>;
  enum class Kind : std::uint8_t { FirstStage, Nip05 };

  explicit ReadyAnswers(std::size_t budgetBytes);
  ~ReadyAnswers();
  ReadyAnswers(const ReadyAnswers&) = delete;
  ReadyAnswers& operator=(const ReadyAnswers&) = delete;

  struct Lookup {
    Bytes hit;                // null: none kept for these texts, or older than notBefore
    std::uint64_t token = 0;  // for keep() after a miss: the shard's write count, and whether key had an entry
    Clock::time_point at;     // when the look-up was made
  };
  // at: when the look-up is made, by the caller's clock (Lookup::at).
  Lookup find(Kind kind, std::string_view key, std::string_view name, std::string_view domain,
              Clock::time_point notBefore, Clock::time_point at = Clock::now()) const;
  // Keeps body as the answer of kind for key (built for name and domain from
  // a read at `loaded`), unless a drop of the key's shard came after the
  // find() that gave token.
  void keep(Kind kind, std::string_view key, std::uint64_t token, std::string_view name, std::string_view domain,
            Bytes body, Clock::time_point loaded);
  void drop(std::string_view key);
  // Drops every answer (each shard's write count bumped).
  void clear();

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Answer {
    Bytes body;
    std::string forText;  // name, a NUL, domain
    Clock::time_point loaded;
  };
  struct Entry {
    std::string keyText;
    Answer answers[2];
    std::size_t bytes = 0;
    std::string_view key() const { return keyText; }
  };
  struct alignas(64) Shard {  // a cache line of its own: shards are locked from every core
    mutable std::mutex mu;
    OpenIndex<Entry, 2> index;
    std::size_t bytes = 0;  // entries, without the index
    std::uint64_t writes = 0;
  };
  static constexpr std::size_t kShards = 64;
  static constexpr std::uint64_t kFoundBit = 1;  // of a token

  static std::uint64_t hashOf(std::string_view key);
  // By the hash's top bits: the index places entries by its low ones.
  Shard& shardOf(std::uint64_t h) const { return shards_[h >> 58]; }
  static_assert(kShards == std::size_t{1} << (64 - 58));
  static std::size_t used(const Shard& sh) { return sh.bytes + sh.index.bytes(); }

  std::size_t perShard_;
  mutable Shard shards_[kShards];
};

}  // namespace hg
