#include "store/readyanswers.h"

#include "store/shardsum.h"

namespace hg {

namespace {
// What a map node, its key and the shared bodies' control blocks take beyond
// the texts themselves, roughly.
constexpr std::size_t kEntryOverhead = 256;

std::string forText(std::string_view name, std::string_view domain) {
  std::string out;
  out.reserve(name.size() + 1 + domain.size());
  out.append(name);
  out += '\0';
  out.append(domain);
  return out;
}

bool sameFor(const std::string& kept, std::string_view name, std::string_view domain) {
  return kept.size() == name.size() + 1 + domain.size() && std::string_view(kept).substr(0, name.size()) == name &&
         kept[name.size()] == '\0' && std::string_view(kept).substr(name.size() + 1) == domain;
}
}  // namespace

ReadyAnswers::ReadyAnswers(std::size_t budgetBytes) : perShard_(budgetBytes / kShards) {}

std::size_t ReadyAnswers::entryBytes(std::string_view key, const Entry& e) {
  std::size_t n = kEntryOverhead + key.size();
  for (const Answer& a : e.answers)
    if (a.body) n += a.body->size() + a.forText.size();
  return n;
}

ReadyAnswers::Lookup ReadyAnswers::find(Kind kind, std::string_view key, std::string_view name, std::string_view domain,
                                        Clock::time_point notBefore) const {
  Shard& sh = shardOf(key);
  std::lock_guard<std::mutex> g(sh.mu);
  Lookup out;
  out.token = sh.writes << 1;
  out.at = Clock::now();
  auto it = sh.map.find(key);
  if (it == sh.map.end()) return out;
  out.token |= kFoundBit;
  const Answer& a = it->second.answers[static_cast<std::size_t>(kind)];
  if (a.body && a.loaded >= notBefore && sameFor(a.forText, name, domain)) out.hit = a.body;
  return out;
}

void ReadyAnswers::keep(Kind kind, std::string_view key, std::uint64_t token, std::string_view name,
                        std::string_view domain, Bytes body, Clock::time_point loaded) {
  if (!body) return;
  Shard& sh = shardOf(key);
  std::lock_guard<std::mutex> g(sh.mu);
  if (sh.writes != token >> 1) return;
  // When the find() saw no entry for key, keeping adds at least the body to
  // the shard: a full shard refuses without a look-up (the common case with
  // more users than room).
  if (!(token & kFoundBit) && sh.bytes + body->size() > perShard_) return;
  auto it = sh.map.find(key);
  // Nor anything built when it would not fit.
  const std::size_t held = it == sh.map.end() ? 0 : it->second.bytes;
  if (sh.bytes - held + kEntryOverhead + key.size() + body->size() > perShard_) return;
  Entry e;
  if (it != sh.map.end()) {
    e = std::move(it->second);
    sh.bytes -= it->second.bytes;
    sh.map.erase(it);
  }
  e.answers[static_cast<std::size_t>(kind)] = Answer{std::move(body), forText(name, domain), loaded};
  e.bytes = entryBytes(key, e);
  // A full shard keeps what it holds: with more users than room, every miss
  // would otherwise evict one answer to keep another, paying for both.
  if (sh.bytes + e.bytes > perShard_) return;
  sh.bytes += e.bytes;
  sh.map.emplace(std::string(key), std::move(e));
}

void ReadyAnswers::drop(std::string_view key) {
  Shard& sh = shardOf(key);
  std::lock_guard<std::mutex> g(sh.mu);
  ++sh.writes;
  if (auto it = sh.map.find(key); it != sh.map.end()) {
    sh.bytes -= it->second.bytes;
    sh.map.erase(it);
  }
}

void ReadyAnswers::clear() {
  for (Shard& sh : shards_) {
    std::lock_guard<std::mutex> g(sh.mu);
    ++sh.writes;
    sh.map.clear();
    sh.bytes = 0;
  }
}

std::size_t ReadyAnswers::size() const {
  return sumOverShards(shards_, [](const Shard& sh) { return sh.map.size(); });
}

std::size_t ReadyAnswers::bytes() const {
  return sumOverShards(shards_, [](const Shard& sh) { return sh.bytes; });
}

}  // namespace hg
