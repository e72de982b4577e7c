// The index of the sharded in-memory tables (summaries, ready answers): entry
// pointers by a 64-bit hash of their key, in one array of 16-byte slots
// (hash, pointer) probed linearly from the hash's slot, so that a look-up of
// a key not held usually reads one cache line and no entry. Removal shifts
// the rest of the run back (no tombstones); the array doubles once more than
// FillQuarters quarters of it would be taken, and is given back when its
// last entry goes.
// The index owns no entry: its user allocates and frees them. Entry::key()
// gives an entry's key.
// Thread safety: none of its own; the table's shard lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace hg {

template <class Entry, std::size_t FillQuarters>
class OpenIndex {
  static_assert(FillQuarters >= 1 && FillQuarters <= 3);

 public:
  // The slot holding key, if any.
  std::optional<std::size_t> find(std::uint64_t h, std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.e) return std::nullopt;
      if (s.hash == h && s.e->key() == key) return i;
    }
  }
  Entry* at(std::size_t i) const { return slots_[i].e; }

  // What one more entry adds to bytes(): 0 unless the array must grow first.
  std::size_t growthBytes() const {
    if ((used_ + 1) * 4 <= slots_.size() * FillQuarters) return 0;
    return std::max(slots_.size(), kFirstSlots) * sizeof(Slot);
  }
  // Adds e, a key not held, under hash h; grows the array when needed.
  void insert(std::uint64_t h, Entry* e) {
    if (growthBytes()) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i].e) i = (i + 1) & mask;
    slots_[i] = Slot{h, e};
    ++used_;
  }
  // Removes the entry of slot i and returns it. Entries later in its run
  // move back into the hole when their home slot does not lie cyclically in
  // (hole, their slot], so that a look-up never stops short of them.
  Entry* erase(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    Entry* gone = std::exchange(slots_[i], Slot{}).e;
    if (--used_ == 0) {
      reset();
      return gone;
    }
    for (std::size_t j = (i + 1) & mask; slots_[j].e; j = (j + 1) & mask) {
      const std::size_t home = slots_[j].hash & mask;
      const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        slots_[i] = std::exchange(slots_[j], Slot{});
        i = j;
      }
    }
    return gone;
  }
  // The first slot at or after i (cyclically) that holds an entry.
  // REQUIRES: size() > 0.
  std::size_t occupiedFrom(std::size_t i) const {
    const std::size_t mask = slots_.size() - 1;
    for (i &= mask; !slots_[i].e; i = (i + 1) & mask) {
    }
    return i;
  }
  // Calls f(entry) for each entry held.
  template <class F>
  void forEach(F f) const {
    for (const Slot& s : slots_)
      if (s.e) f(s.e);
  }
  // Forgets every entry and gives the array back (entries are the caller's
  // to free first).
  void reset() {
    std::vector<Slot>().swap(slots_);
    used_ = 0;
  }

  std::size_t size() const { return used_; }
  // The array's bytes.
  std::size_t bytes() const { return slots_.size() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Entry* e = nullptr;
  };
  static constexpr std::size_t kFirstSlots = 16;

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.e) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].e) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;  // power-of-two size, or empty
  std::size_t used_ = 0;
};

}  // namespace hg
