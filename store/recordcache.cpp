#include "store/recordcache.h"

#include "platform/log/log.h"
#include "store/holding.h"

namespace hg {

RecordCache::RecordCache(std::unique_ptr<kv::Store> inner, Options options)
    : inner_(std::move(inner)),
      options_(options),
      perShard_(std::max<std::size_t>(1, options.maxEntries / kShards)),
      summaries_(options.summaryBytes),
      answers_(options.answerBytes) {
  if (options_.preloadAtOnce) startPreload();
}

void RecordCache::startPreload() {
  if (!options_.preload || (options_.maxAge.count() != 0 && !options_.announced) || preloader_.joinable()) return;
  // Marked before the thread's snapshot is taken: a write acknowledged
  // after that point is one the preload will not overwrite.
  summaries_.beginPreload();
  preloader_ = std::thread([this] { preload(); });
}

RecordCache::~RecordCache() {
  stop_ = true;
  waitPreloaded();
}

void RecordCache::waitPreloaded() {
  if (preloader_.joinable()) preloader_.join();
}

void RecordCache::preload() {
  const auto start = now();
  std::size_t kept = 0, skipped = 0, answerBytes = 0;
  bool full = false;
  bool answersRoom = static_cast<bool>(options_.buildAnswer);
  std::unique_ptr<kv::Iterator> it = inner_->iterate();
  for (it->seekToFirst(); it->valid() && !stop_; it->next()) {
    if (isHoldingKey(it->key())) continue;
    auto p = decodeParams(it->value());
    if (!p) {
      ++skipped;  // read again, and its error answered, on first use
      continue;
    }
    if (!summaries_.preload(it->key(), summarize(*p), start)) {
      full = true;
      break;
    }
    ++kept;
    if (answersRoom) answersRoom = preloadAnswers(it->key(), *p, start, answerBytes);
  }
  summaries_.endPreload();
  auto status = it->status();
  auto line = log.debug();
  if (!status) line.err(status.error());
  line.num("records", static_cast<long long>(kept))
      .num("undecodable", static_cast<long long>(skipped))
      .num("bytes", static_cast<long long>(summaries_.bytes()))
      .num("answers", static_cast<long long>(answers_.size()))
      .num("answer_bytes", static_cast<long long>(answers_.bytes()))
      .num("ms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count()))
      .boolean("full", full)
      .msg("record summaries preloaded");
}

bool RecordCache::preloadAnswers(std::string_view key, const Params& p, Clock::time_point loaded, std::size_t& used) {
  // Under the stored name and domain: a store key of a name alone (global
  // users) says nothing of the domain asked, so those wait for a request.
  if (p.Domain.empty()) return true;
  for (ReadyAnswers::Kind kind : {ReadyAnswers::Kind::FirstStage, ReadyAnswers::Kind::Nip05}) {
    // The token is taken before asking whether a write came during the
    // preload: a write after it makes keep() refuse.
    const auto found = answers_.find(kind, key, p.Name, p.Domain, Clock::time_point::min());
    if (summaries_.droppedDuringPreload(key)) return true;
    std::string body = options_.buildAnswer(kind, p);
    if (body.empty()) continue;
    used += body.size() + key.size() + p.Name.size() + p.Domain.size() + 256;
    // The rest of the users are answered as they ask once most of the room is taken.
    if (used > options_.answerBytes / 10 * 9) return false;
    answers_.keep(kind, key, found.token, p.Name, p.Domain, std::make_shared<const std::string>(std::move(body)),
                  loaded);
  }
  return true;
}

RecordCache::Clock::time_point RecordCache::notBefore(Clock::time_point at) const {
  if (options_.maxAge.count() == 0) return Clock::time_point::min();
  if (!options_.announced) return at - options_.maxAge;
  const Clock::time_point from{Clock::duration(validFrom_.load())};
  return revalidate_.load() ? std::max(from, at - options_.maxAge) : from;
}

kv::ChangeEvents RecordCache::changeEvents() {
  kv::ChangeEvents ev;
  ev.changed = [this](std::string_view key) { drop(key); };
  ev.anyChanged = ev.stale = [this] {
    // Every entry loaded so far may be old; a read under way keeps nothing.
    validFrom_ = now().time_since_epoch().count();
    answers_.clear();
  };
  ev.live = [this](bool live) {
    if (live)
      log.info().msg("store change notices flow");
    else
      log.error().msg("store change notices lost: records are read again after 1 s until they flow");
    {
      std::lock_guard g(liveMu_);
      revalidate_ = !live;
    }
    liveCv_.notify_all();
  };
  return ev;
}

bool RecordCache::listen(std::unique_ptr<kv::ChangeListener> listener, std::chrono::milliseconds wait) {
  listener_ = std::move(listener);
  std::unique_lock g(liveMu_);
  return liveCv_.wait_for(g, wait, [this] { return !revalidate_.load(); });
}

ReadyAnswers::Lookup RecordCache::answer(ReadyAnswers::Kind kind, std::string_view key, std::string_view name,
                                         std::string_view domain) const {
  const Clock::time_point at = now();
  // at is by this cache's clock: what keepAnswer stores as the answer's age.
  return answers_.find(kind, key, name, domain, notBefore(at), at);
}

void RecordCache::keepAnswer(ReadyAnswers::Kind kind, std::string_view key, const ReadyAnswers::Lookup& found,
                             std::string_view name, std::string_view domain, ReadyAnswers::Bytes body) {
  answers_.keep(kind, key, found.token, name, domain, std::move(body), found.at);
}

Result<Params> RecordCache::load(std::string_view key) {
  auto raw = inner_->get(key);
  if (!raw) {
    if (raw.error().isNotFound()) drop(key);  // gone elsewhere (shared store): forget it here too
    return fail(raw.error());
  }
  return decodeParams(*raw);
}

Result<RecordSummary> RecordCache::summary(std::string_view key) {
  const auto at = now();
  auto found = summaries_.find(key, notBefore(at));
  if (found.hit) return std::move(*found.hit);
  auto decoded = load(key);
  if (!decoded) return fail(decoded.error());
  RecordSummary s = summarize(*decoded);
  summaries_.keep(key, found.token, s, at);
  return s;
}

Result<RecordCache::Record> RecordCache::record(std::string_view key) {
  const std::size_t h = KeyHash{}(key);
  Shard& sh = shardOf(h);
  const auto at = now();
  std::uint64_t seen;
  {
    std::lock_guard<std::mutex> g(sh.mu);
    auto it = sh.map.find(key);
    if (it != sh.map.end() && it->second.loaded >= notBefore(at)) return it->second.rec;
    seen = sh.writes;
  }
  auto decoded = load(key);
  if (!decoded) return fail(decoded.error());
  Record rec = std::make_shared<const Params>(std::move(*decoded));
  std::lock_guard<std::mutex> g(sh.mu);
  if (sh.writes == seen) {
    auto it = sh.map.find(key);
    if (it != sh.map.end()) {
      it->second = Entry{rec, at};
    } else {
      if (sh.map.size() >= perShard_) sh.map.erase(sh.map.begin());
      sh.map.emplace(std::string(key), Entry{rec, at});
    }
  }
  return rec;
}

void RecordCache::drop(std::string_view key) {
  Shard& sh = shardOf(KeyHash{}(key));
  std::lock_guard<std::mutex> g(sh.mu);
  ++sh.writes;
  if (auto it = sh.map.find(key); it != sh.map.end()) sh.map.erase(it);
  // Summaries first: the ready answers' preload relies on this order.
  summaries_.drop(key);
  answers_.drop(key);
}

// The entry is dropped whether or not the write succeeded: a failed write
// may still have changed the store.
Result<void> RecordCache::set(std::string_view key, std::string_view value) {
  auto r = inner_->set(key, value);
  drop(key);
  return r;
}

Result<void> RecordCache::write(const kv::Batch& batch) {
  auto r = inner_->write(batch);
  for (const auto& op : batch.ops) drop(op.key);
  return r;
}

Result<void> RecordCache::replace(std::string_view key, std::string_view expected,
                                  std::optional<std::string_view> value) {
  auto r = inner_->replace(key, expected, value);
  drop(key);
  return r;
}

Result<std::vector<bool>> RecordCache::replaceEach(const std::vector<Replacement>& list) {
  auto r = inner_->replaceEach(list);
  for (const Replacement& e : list) drop(e.key);
  return r;
}

Result<void> RecordCache::del(std::string_view key) {
  auto r = inner_->del(key);
  drop(key);
  return r;
}

std::size_t RecordCache::size() const {
  std::size_t n = 0;
  for (const Shard& sh : shards_) {
    std::lock_guard<std::mutex> g(sh.mu);
    n += sh.map.size();
  }
  return n;
}

}  // namespace hg
