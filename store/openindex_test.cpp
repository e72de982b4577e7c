#include "store/openindex.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

namespace hg {
namespace {

struct Item {
  std::string k;
  std::string_view key() const { return k; }
};

std::string keyOf(unsigned u) { return std::string("k") += std::to_string(u); }

// Hashes that crowd a few home slots, one of them the array's last at every
// size (its low bits all set), so that runs wrap around and removals shift
// entries back across the end.
std::uint64_t crowdedHash(unsigned u) {
  const std::uint64_t low = u % 4 == 0 ? 0xfffff : u % 4 - 1;
  return low | (std::uint64_t{u} << 32);
}

// Random insertions and removals against a map, through growth and
// removals in crowded, wrapping runs: every key held is found in its own
// slot, every key removed is not, and the array goes once empty.
TEST(OpenIndex, AgreesWithAMapUnderCrowdedHashes) {
  OpenIndex<Item, 3> index;
  std::map<unsigned, std::unique_ptr<Item>> model;
  std::mt19937 rng(11);
  for (int step = 1; step <= 20000; ++step) {
    const unsigned u = rng() % 300;
    const std::string key = keyOf(u);
    if (auto i = index.find(crowdedHash(u), key)) {
      ASSERT_TRUE(model.contains(u)) << key;
      EXPECT_EQ(index.erase(*i), model[u].get());
      model.erase(u);
    } else {
      ASSERT_FALSE(model.contains(u)) << key;
      auto item = std::make_unique<Item>(Item{key});
      index.insert(crowdedHash(u), item.get());
      model[u] = std::move(item);
    }
    if (step % 50 != 0) continue;
    ASSERT_EQ(index.size(), model.size());
    for (unsigned v = 0; v < 300; ++v) {
      const std::string k = keyOf(v);
      auto i = index.find(crowdedHash(v), k);
      ASSERT_EQ(i.has_value(), model.contains(v)) << k << " at step " << step;
      if (i) {
        EXPECT_EQ(index.at(*i), model[v].get());
      }
    }
  }
  while (!model.empty()) {
    auto it = model.begin();
    auto i = index.find(crowdedHash(it->first), it->second->k);
    ASSERT_TRUE(i);
    index.erase(*i);
    model.erase(it);
  }
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.bytes(), 0u);
}

}  // namespace
}  // namespace hg
