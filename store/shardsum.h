// A figure summed over the shards of a sharded table, each read under its
// own lock (so each shard's part is consistent, the total only roughly).
// Thread safety: as the shards' locks.
#pragma once

#include <cstddef>
#include <mutex>

namespace hg {

// part(shard) added up over shards; every shard has a member mutex `mu`.
template <class Shards, class Part>
std::size_t sumOverShards(const Shards& shards, Part part) {
  std::size_t n = 0;
  for (const auto& sh : shards) {
    std::lock_guard<std::mutex> g(sh.mu);
    n += part(sh);
  }
  return n;
}

}  // namespace hg
