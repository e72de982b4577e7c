#include "store/readyanswers.h"

#include <functional>

#include "store/shardsum.h"

namespace hg {

namespace {
// What an entry, its key and the shared bodies' control blocks take beyond
// the texts themselves, roughly.
constexpr std::size_t kEntryOverhead = 256;

// The NUL between the parts keeps the pairs "ab", "c" and "a", "bc" apart.
std::string forText(std::string_view name, std::string_view domain) {
  std::string out;
  out.reserve(name.size() + 1 + domain.size());
  out.append(name);
  out += '\0';
  out.append(domain);
  return out;
}

bool sameFor(const std::string& kept, std::string_view name, std::string_view domain) {
  // The size is compared first, which keeps kept[name.size()] in range; nothing is allocated.
  return kept.size() == name.size() + 1 + domain.size() && std::string_view(kept).substr(0, name.size()) == name &&
         kept[name.size()] == '\0' && std::string_view(kept).substr(name.size() + 1) == domain;
}
}  // namespace

ReadyAnswers::ReadyAnswers(std::size_t budgetBytes) : perShard_(budgetBytes / kShards) {}

ReadyAnswers::~ReadyAnswers() {
  for (Shard& sh : shards_) sh.index.forEach([](Entry* e) { delete e; });
}

std::uint64_t ReadyAnswers::hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

ReadyAnswers::Lookup ReadyAnswers::find(Kind kind, std::string_view key, std::string_view name, std::string_view domain,
                                        Clock::time_point notBefore, Clock::time_point at) const {
  const std::uint64_t h = hashOf(key);
  Shard& sh = shardOf(h);
  std::lock_guard<std::mutex> g(sh.mu);
  Lookup out;
  out.token = sh.writes << 1;
  out.at = at;
  auto i = sh.index.find(h, key);
  if (!i) return out;
  out.token |= kFoundBit;
  const Answer& a = sh.index.at(*i)->answers[static_cast<std::size_t>(kind)];
  if (a.body && a.loaded >= notBefore && sameFor(a.forText, name, domain)) out.hit = a.body;
  return out;
}

void ReadyAnswers::keep(Kind kind, std::string_view key, std::uint64_t token, std::string_view name,
                        std::string_view domain, Bytes body, Clock::time_point loaded) {
  if (!body) return;
  const std::uint64_t h = hashOf(key);
  Shard& sh = shardOf(h);
  std::lock_guard<std::mutex> g(sh.mu);
  if (sh.writes != token >> 1) return;
  // When the find() saw no entry for key, keeping adds at least the body to
  // the shard: a full shard refuses without a look-up (the common case with
  // more users than room).
  if (!(token & kFoundBit) && used(sh) + body->size() > perShard_) return;
  auto i = sh.index.find(h, key);
  Entry* held = i ? sh.index.at(*i) : nullptr;
  const std::size_t heldBytes = held ? held->bytes : 0;
  const std::size_t growth = held ? 0 : sh.index.growthBytes();
  // Nor anything built when it would not fit.
  if (used(sh) - heldBytes + growth + kEntryOverhead + key.size() + body->size() > perShard_) return;
  Answer* old = held ? &held->answers[static_cast<std::size_t>(kind)] : nullptr;
  const std::size_t oldBytes = old && old->body ? old->body->size() + old->forText.size() : 0;
  Answer fresh{std::move(body), forText(name, domain), loaded};
  // What the entry takes with the fresh answer in place of the one it holds.
  const std::size_t after =
      (held ? heldBytes - oldBytes : kEntryOverhead + key.size()) + fresh.body->size() + fresh.forText.size();
  // A full shard keeps what it holds: with more users than room, every miss
  // would otherwise evict one answer to keep another, paying for both.
  if (used(sh) - heldBytes + growth + after > perShard_) return;
  if (!held) {
    held = new Entry{std::string(key), {}, 0};
    sh.index.insert(h, held);
    old = &held->answers[static_cast<std::size_t>(kind)];
  }
  *old = std::move(fresh);
  held->bytes = after;
  sh.bytes += after - heldBytes;
}

void ReadyAnswers::drop(std::string_view key) {
  const std::uint64_t h = hashOf(key);
  Shard& sh = shardOf(h);
  std::lock_guard<std::mutex> g(sh.mu);
  ++sh.writes;
  if (auto i = sh.index.find(h, key)) {
    Entry* e = sh.index.erase(*i);
    sh.bytes -= e->bytes;
    delete e;
  }
}

void ReadyAnswers::clear() {
  for (Shard& sh : shards_) {
    std::lock_guard<std::mutex> g(sh.mu);
    ++sh.writes;
    sh.index.forEach([](Entry* e) { delete e; });
    sh.index.reset();
    sh.bytes = 0;
  }
}

std::size_t ReadyAnswers::size() const {
  return sumOverShards(shards_, [](const Shard& sh) { return sh.index.size(); });
}

std::size_t ReadyAnswers::bytes() const {
  return sumOverShards(shards_, [](const Shard& sh) { return used(sh); });
}

}  // namespace hg
