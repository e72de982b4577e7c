/*
 * Holds record summaries in memory within a byte budget, split over shards that each have their
 * own mutex, index and byte count. After a miss in find, the caller hands the token it got back to
 * keep, which refuses the summary if a drop touched that shard in between. A bulk load runs
 * between beginPreload and endPreload, where the remembered names of dropped keys do the token's
 * work. Both ways in end in put, which makes room and does the accounting.
 */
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

  // The low four bits are yes/no marks and the Npub form sits above them: a forwarding record with
  // a lower limit and a Key form has 1 + 4 + (1 << 4) = 21, and 21 >> 4 gives Key back.
  enum : std::uint8_t { kForward = 1, kPicture = 2, kMin = 4, kMax = 8, kFormShift = 4 };

  char* tail() { return reinterpret_cast<char*>(this + 1); }
  const char* tail() const { return reinterpret_cast<const char*>(this + 1); }
  RecordSummary::NpubForm form() const { return static_cast<RecordSummary::NpubForm>(flags >> kFormShift); }
  std::size_t keyBytes() const { return form() == RecordSummary::NpubForm::Key ? 32 : 0; }
  std::string_view key() const { return {tail(), keyLen}; }
  std::size_t length() const { return sizeof(Entry) + keyLen + keyBytes() + hostLen + textLen; }

  // The lengths are cut to 16 bits here, so the caller must have checked keepable first. The parts
  // are written in the order in which summary() walks them.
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
    // The mark, not the number, tells whether a limit was stored: an absent one is held as 0,
    // which may also be a real value.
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
constexpr std::size_t kMaxText = 0xffff;
bool keepable(std::string_view key, const RecordSummary& s) {
  return key.size() <= kMaxText && s.host.size() <= kMaxText && s.npubText.size() <= kMaxText;
}
}  // namespace

SummaryTable::SummaryTable(std::size_t budgetBytes) : perShard_(budgetBytes / kShards) {}

SummaryTable::~SummaryTable() {
  for (Shard& sh : shards_) sh.index.forEach([](Entry* e) { ::operator delete(e); });
}

std::uint64_t SummaryTable::hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

SummaryTable::Lookup SummaryTable::find(std::string_view key, Clock::time_point notBefore) const {
  const std::uint64_t h = hashOf(key);
  Shard& sh = shardOf(h);
  std::lock_guard<std::mutex> g(sh.mu);
  Lookup out;
  // Read under the same lock as the look-up, so any later drop in this shard makes the token
  // stale, even one for another key.
  out.token = sh.writes;
  if (auto i = sh.index.find(h, key)) {
    const Entry* e = sh.index.at(*i);
    // An entry that is too old counts as a miss but stays in place until it is replaced, dropped
    // or evicted.
    if (e->loaded >= notBefore.time_since_epoch().count()) out.hit = e->summary();
  }
  return out;
}

void SummaryTable::eraseAt(Shard& sh, std::size_t i) {
  Entry* e = sh.index.erase(i);
  sh.bytes -= heapBytes(e->length());
  ::operator delete(e);
}

bool SummaryTable::put(Shard& sh, std::uint64_t h, std::string_view key, const RecordSummary& s,
                       Clock::time_point loaded, bool evict) {
  if (!keepable(key, s)) return false;
  // The old entry goes before room is sought, so a put that then fails leaves the key absent
  // rather than outdated.
  if (auto i = sh.index.find(h, key)) eraseAt(sh, *i);
  const std::size_t need =
      heapBytes(sizeof(Entry) + key.size() + (s.npubForm == RecordSummary::NpubForm::Key ? 32 : 0) + s.host.size() +
                s.npubText.size());
  const auto used = [&sh] { return sh.bytes + sh.index.bytes(); };
  if (used() + need + sh.index.growthBytes() > perShard_) {
    if (!evict) return false;
    // Drop entries from where the last eviction stopped until this one fits.
    while (sh.index.size() > 0 && used() + need > perShard_) {
      // The hand stays where it stopped, so evictions move through the index instead of hitting
      // the same slots again.
      sh.hand = sh.index.occupiedFrom(sh.hand);
      eraseAt(sh, sh.hand);
    }
    if (used() + need > perShard_) return false;
  }
  // Full: the index stays as it is.
  if (used() + need + sh.index.growthBytes() > perShard_) return false;
  // The size charged next equals heapBytes of the new entry's length(), which is what eraseAt
  // later takes off.
  sh.index.insert(h, Entry::make(key, s, loaded));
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
  // Counted even if the key is not held: a reader that missed may be about to keep what it read
  // before this change.
  ++sh.writes;
  if (sh.preloading) sh.droppedInPreload.emplace(key);
  if (auto i = sh.index.find(h, key)) eraseAt(sh, *i);
}

// Must come before the records are read, since a drop made earlier in a shard is not remembered
// and an outdated record could then be loaded.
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
  // A skipped record also returns true, because a newer state is known or it can never be held;
  // false therefore means that the shard has no room.
  if (!keepable(key, s) || sh.droppedInPreload.contains(std::string(key)) || sh.index.find(h, key))
    return true;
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
    // Swapping with an empty set also gives back its buckets, which clear() may keep.
    std::unordered_set<std::string>().swap(sh.droppedInPreload);
  }
}

std::size_t SummaryTable::size() const {
  return sumOverShards(shards_, [](const Shard& sh) { return sh.index.size(); });
}

std::size_t SummaryTable::bytes() const {
  return sumOverShards(shards_, [](const Shard& sh) { return sh.bytes + sh.index.bytes(); });
}

}  // namespace hg
