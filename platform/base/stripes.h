// Counts that many threads change at once, spread over stripes of their
// own cache lines: a thread changes the stripe it was given (threadStripe),
// so counting does not move one cache line between cores on every change.
// Reading sums the stripes.
// Thread safety: any thread at once; a sum taken while others count sees
// each stripe at some moment (exact once they stop).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hg {

inline constexpr std::size_t kStripes = 8;

// This thread's stripe, below kStripes: threads are given stripes in turn.
inline std::size_t threadStripe() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

// N counters, striped.
template <std::size_t N>
class StripedCounters {
 public:
  void add(std::size_t i, std::int64_t n) {
    stripes_[threadStripe()].v[i].fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
  std::int64_t sum(std::size_t i) const {
    std::uint64_t s = 0;
    for (const Stripe& st : stripes_) s += st.v[i].load(std::memory_order_relaxed);
    return static_cast<std::int64_t>(s);
  }

 private:
  struct alignas(64) Stripe {
    std::array<std::atomic<std::uint64_t>, N> v{};
  };
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace hg
