#include "store/summarytable.h"

#include <cstring>
#include <new>

#include "store/shardsum.h"

namespace hg {

// One allocation per entry: this head, then the key, the 32 key bytes (when
// the Npub is a key), the forward target and the Npub text.
struct SummaryTable::Entry {
  std::int64_t minSendable;
  std::int64_t maxSendable;
  Clock::rep loaded;
  std::uint16_t keyLen;
  std::uint16_t hostLen;
  std::uint16_t textLen;
  std::uint8_t flags;

  enum : std::uint8_t { kForward = 1, kPicture = 2, kMin = 4, kMax = 8, kFormShift = 4 };

  char* tail() { return reinterpret_cast<char*>(this + 1); }
  const char* tail() const { return reinterpret_cast<const char*>(this + 1); }
  RecordSummary::NpubForm form() const { return static_cast<RecordSummary::NpubForm>(flags >> kFormShift); }
  std::size_t keyBytes() const { return form() == RecordSummary::NpubForm::Key ? 32 : 0; }
  std::string_view key() const { return {tail(), keyLen}; }
  std::size_t length() const { return sizeof(Entry) + keyLen + keyBytes() + hostLen + textLen; }

  static Entry* make(std::string_view key, const RecordSummary& s, Clock::time_point loaded) {
    const std::size_t keyBytes = s.npubForm == RecordSummary::NpubForm::Key ? 32 : 0;
    void* mem = ::operator new(sizeof(Entry) + key.size() + keyBytes + s.host.size() + s.npubText.size());
    Entry* e = new (mem) Entry{};
    e->minSendable = s.minSendable.value_or(0);
    e->maxSendable = s.maxSendable.value_or(0);
    e->loaded = loaded.time_since_epoch().count();
    e->keyLen = static_cast<std::uint16_t>(key.size());
    e->hostLen = static_cast<std::uint16_t>(s.host.size());
    e->textLen = static_cast<std::uint16_t>(s.npubText.size());
    e->flags = static_cast<std::uint8_t>((s.forward ? kForward : 0) | (s.hasPicture ? kPicture : 0) |
                                         (s.minSendable ? kMin : 0) | (s.maxSendable ? kMax : 0) |
                                         (static_cast<std::uint8_t>(s.npubForm) << kFormShift));
    char* p = e->tail();
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    if (keyBytes) std::memcpy(p, s.npubKey.data(), 32);
    p += keyBytes;
    std::memcpy(p, s.host.data(), s.host.size());
    p += s.host.size();
    std::memcpy(p, s.npubText.data(), s.npubText.size());
    return e;
  }

  RecordSummary summary() const {
    RecordSummary s;
    s.forward = flags & kForward;
    s.hasPicture = flags & kPicture;
    if (flags & kMin) s.minSendable = minSendable;
    if (flags & kMax) s.maxSendable = maxSendable;
    s.npubForm = form();
    const char* p = tail() + keyLen;
    if (keyBytes()) std::memcpy(s.npubKey.data(), p, 32);
    p += keyBytes();
    s.host.assign(p, hostLen);
    p += hostLen;
    s.npubText.assign(p, textLen);
    return s;
  }
};

namespace {
// What an allocation of n bytes takes from the heap (its header, rounded to 16).
std::size_t heapBytes(std::size_t n) { return (n + 8 + 15) & ~std::size_t{15}; }
constexpr std::size_t kFirstSlots = 16;
constexpr std::size_t kMaxText = 0xffff;
bool keepable(std::string_view key, const RecordSummary& s) {
  return key.size() <= kMaxText && s.host.size() <= kMaxText && s.npubText.size() <= kMaxText;
}
}  // namespace

SummaryTable::SummaryTable(std::size_t budgetBytes) : perShard_(budgetBytes / kShards) {}

SummaryTable::~SummaryTable() {
  for (Shard& sh : shards_)
    for (Slot& s : sh.slots) ::operator delete(s.e);
}

std::uint64_t SummaryTable::hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

std::optional<std::size_t> SummaryTable::slotOf(const Shard& sh, std::uint64_t h, std::string_view key) {
  if (sh.slots.empty()) return std::nullopt;
  const std::size_t mask = sh.slots.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = sh.slots[i];
    if (!s.e) return std::nullopt;
    if (s.hash == h && s.e->key() == key) return i;
  }
}

SummaryTable::Lookup SummaryTable::find(std::string_view key, Clock::time_point notBefore) const {
  const std::uint64_t h = hashOf(key);
  Shard& sh = shardOf(h);
  std::lock_guard<std::mutex> g(sh.mu);
  Lookup out;
  out.token = sh.writes;
  if (auto i = slotOf(sh, h, key)) {
    const Entry* e = sh.slots[*i].e;
    if (e->loaded >= notBefore.time_since_epoch().count()) out.hit = e->summary();
  }
  return out;
}

void SummaryTable::eraseAt(Shard& sh, std::size_t i) {
  const std::size_t mask = sh.slots.size() - 1;
  sh.bytes -= heapBytes(sh.slots[i].e->length());
  ::operator delete(sh.slots[i].e);
  sh.slots[i] = {};
  --sh.used;
  // Backward shift: pull later entries of the run into the hole when their
  // home slot does not lie cyclically in (hole, their slot].
  for (std::size_t j = (i + 1) & mask; sh.slots[j].e; j = (j + 1) & mask) {
    const std::size_t home = sh.slots[j].hash & mask;
    const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      sh.slots[i] = sh.slots[j];
      sh.slots[j] = {};
      i = j;
    }
  }
}

void SummaryTable::grow(Shard& sh) {
  std::vector<Slot> old = std::move(sh.slots);
  sh.slots.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
  sh.bytes += (sh.slots.size() - old.size()) * sizeof(Slot);
  const std::size_t mask = sh.slots.size() - 1;
  for (const Slot& s : old) {
    if (!s.e) continue;
    std::size_t i = s.hash & mask;
    while (sh.slots[i].e) i = (i + 1) & mask;
    sh.slots[i] = s;
  }
}

bool SummaryTable::put(Shard& sh, std::uint64_t h, std::string_view key, const RecordSummary& s,
                       Clock::time_point loaded, bool evict) {
  if (!keepable(key, s)) return false;
  if (auto i = slotOf(sh, h, key)) eraseAt(sh, *i);
  const std::size_t need =
      heapBytes(sizeof(Entry) + key.size() + (s.npubForm == RecordSummary::NpubForm::Key ? 32 : 0) + s.host.size() +
                s.npubText.size());
  const bool growing = (sh.used + 1) * 4 > sh.slots.size() * 3;
  const std::size_t growth = growing ? std::max(sh.slots.size(), kFirstSlots) * sizeof(Slot) : 0;
  if (sh.bytes + need + growth > perShard_) {
    if (!evict) return false;
    // Drop entries from where the last eviction stopped until this one fits.
    while (sh.used > 0 && sh.bytes + need > perShard_) {
      sh.hand &= sh.slots.size() - 1;
      while (!sh.slots[sh.hand].e) sh.hand = (sh.hand + 1) & (sh.slots.size() - 1);
      eraseAt(sh, sh.hand);
    }
    if (sh.bytes + need > perShard_) return false;
  }
  if ((sh.used + 1) * 4 > sh.slots.size() * 3) {
    if (sh.bytes + need + growth > perShard_) return false;  // full: the index stays as it is
    grow(sh);
  }
  const std::size_t mask = sh.slots.size() - 1;
  std::size_t i = h & mask;
  while (sh.slots[i].e) i = (i + 1) & mask;
  sh.slots[i] = Slot{h, Entry::make(key, s, loaded)};
  ++sh.used;
  sh.bytes += need;
  return true;
}

void SummaryTable::keep(std::string_view key, std::uint64_t token, const RecordSummary& s, Clock::time_point loaded) {
  const std::uint64_t h = hashOf(key);
  Shard& sh = shardOf(h);
  std::lock_guard<std::mutex> g(sh.mu);
  if (sh.writes != token) return;
  (void)put(sh, h, key, s, loaded, true);
}

void SummaryTable::drop(std::string_view key) {
  const std::uint64_t h = hashOf(key);
  Shard& sh = shardOf(h);
  std::lock_guard<std::mutex> g(sh.mu);
  ++sh.writes;
  if (sh.preloading) sh.droppedInPreload.emplace(key);
  if (auto i = slotOf(sh, h, key)) eraseAt(sh, *i);
}

void SummaryTable::beginPreload() {
  for (Shard& sh : shards_) {
    std::lock_guard<std::mutex> g(sh.mu);
    sh.preloading = true;
  }
}

bool SummaryTable::preload(std::string_view key, const RecordSummary& s, Clock::time_point loaded) {
  const std::uint64_t h = hashOf(key);
  Shard& sh = shardOf(h);
  std::lock_guard<std::mutex> g(sh.mu);
  if (!keepable(key, s) || sh.droppedInPreload.contains(std::string(key)) || slotOf(sh, h, key)) return true;
  return put(sh, h, key, s, loaded, false);
}

bool SummaryTable::droppedDuringPreload(std::string_view key) const {
  const Shard& sh = shardOf(hashOf(key));
  std::lock_guard<std::mutex> g(sh.mu);
  return sh.preloading && sh.droppedInPreload.contains(std::string(key));
}

void SummaryTable::endPreload() {
  for (Shard& sh : shards_) {
    std::lock_guard<std::mutex> g(sh.mu);
    sh.preloading = false;
    std::unordered_set<std::string>().swap(sh.droppedInPreload);
  }
}

std::size_t SummaryTable::size() const {
  return sumOverShards(shards_, [](const Shard& sh) { return sh.used; });
}

std::size_t SummaryTable::bytes() const {
  return sumOverShards(shards_, [](const Shard& sh) { return sh.bytes; });
}

}  // namespace hg
