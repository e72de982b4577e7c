// Generations of a name's holdings: the stored count, the PIN of each, and
// the conditional writes that move a key from one holding to the next.
#include "store/holding.h"

#include <charconv>
#include <functional>

#include "platform/base/format.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "store/db.h"
#include "store/keylock.h"

namespace hg {

namespace {

constexpr std::string_view kHoldingPrefix{"\0holding\0", 9};

// Tries of a change that met another one of the same key in between.
constexpr int kTries = 3;

Result<uint64_t> parseGeneration(const std::string& text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return fail("stored pin generation is not a number");
  return n;
}

// The value under key, or nullopt when absent.
Result<std::optional<std::string>> readOptional(kv::Store& st, std::string_view key) {
  auto v = st.get(key);
  if (v) return std::optional<std::string>(std::move(*v));
  if (v.error().isNotFound()) return std::optional<std::string>();
  return fail(v.error());
}

}  // namespace

std::string holdingKey(std::string_view key) {
  std::string out(kHoldingPrefix);
  out.append(key);
  return out;
}

bool isHoldingKey(std::string_view storeKey) { return storeKey.starts_with(kHoldingPrefix); }

std::string pinOfGeneration(std::string_view key, uint64_t generation, const Settings& s) {
  if (generation == 0) {
    crypto::Hash32 mac = crypto::hmacSha256(s.Secret, key);
    return codec::hexEncode(mac.data(), mac.size());
  }
  // A key of its own per generation: no key and generation share a PIN
  // with another key of another generation, whatever bytes the keys hold.
  crypto::Hash32 genKey = crypto::hmacSha256(s.Secret, Sprintf("harrowgap pin generation %d", generation));
  crypto::Hash32 mac =
      crypto::hmacSha256(std::string_view(reinterpret_cast<const char*>(genKey.data()), genKey.size()), key);
  return codec::hexEncode(mac.data(), mac.size());
}

Result<Holding> readHolding(kv::Store& st, std::string_view key, const Settings& s) {
  Holding h;
  h.key = std::string(key);
  auto record = readOptional(st, key);
  if (!record) return fail(record.error());
  auto stored = readOptional(st, holdingKey(key));
  if (!stored) return fail(stored.error());
  h.record = std::move(*record);
  h.stored = std::move(*stored);
  if (h.stored) {
    auto n = parseGeneration(*h.stored);
    if (!n) return fail(n.error());
    h.generation = h.record ? *n : *n + 1;
  }
  h.pin = pinOfGeneration(key, h.generation, s);
  return h;
}

void writeHolding(kv::Batch& batch, const Holding& h, const std::optional<std::string>& value, uint64_t generation) {
  if (value) {
    if (h.record)
      batch.replace(h.key, *h.record, *value);
    else
      batch.insert(h.key, *value);
  } else if (h.record) {
    batch.delIf(h.key, *h.record);
  }
  // Written even when unchanged: the condition on it is what refuses a
  // change made in between by another instance.
  const std::string gen = std::to_string(generation);
  const std::string where = holdingKey(h.key);
  if (h.stored)
    batch.replace(where, *h.stored, gen);
  else
    batch.insert(where, gen);
}

Result<void> settleWrite(kv::Store& st, const Error& failed, const Holding& h, const std::optional<std::string>& value,
                         uint64_t generation) {
  if (!failed.isOutcomeUnknown()) return fail(failed);
  auto record = readOptional(st, h.key);
  auto stored = readOptional(st, holdingKey(h.key));
  if (record && stored && *record == value && *stored == std::to_string(generation)) return {};
  return fail(failed);
}

Result<std::string> CurrentPIN(const Runtime& rt, std::string_view name, std::string_view domain) {
  kv::Store* st = rt.db;
  if (!st) return fail("store is not open");
  auto h = readHolding(*st, getID(name, domain, rt.s), rt.s);
  if (!h) return fail(h.error());
  return std::move(h->pin);
}

namespace {

// Runs change (which fills a batch from a fresh read, or refuses) under the
// key's save lock and writes the batch; a batch that met another change of
// the key is tried again from a fresh read. A write of unknown outcome is
// settled by reading back what the batch meant to leave.
struct Change {
  std::optional<std::string> value;
  uint64_t generation = 0;
  bool write = true;  // false: nothing to change
};
Result<Holding> changeHolding(const Runtime& rt, std::string_view key,
                              const std::function<Result<Change>(const Holding&)>& change) {
  kv::Store* st = rt.db;
  if (!st) return fail("store is not open");
  KeyLocks::Guard guard = saveLocks().lock(key);
  for (int attempt = 1;; ++attempt) {
    auto h = readHolding(*st, key, rt.s);
    if (!h) return fail(h.error());
    auto c = change(*h);
    if (!c) return fail(c.error());
    if (!c->write) return h;
    kv::Batch batch;
    writeHolding(batch, *h, c->value, c->generation);
    auto r = st->write(batch);
    if (r) {
      h->generation = c->generation;
      return h;
    }
    if (!r.error().isConflict()) {
      if (auto ok = settleWrite(*st, r.error(), *h, c->value, c->generation); !ok) return fail(ok.error());
      h->generation = c->generation;
      return h;
    }
    if (attempt == kTries) return fail("name changed meanwhile, try again");
  }
}

}  // namespace

Result<std::string> RotatePIN(const Runtime& rt, std::string_view name, std::string_view domain,
                              std::string_view providedPin) {
  const std::string key = getID(name, domain, rt.s);
  auto done = changeHolding(rt, key, [&](const Holding& h) -> Result<Change> {
    if (!h.record) return failKind(Error::Kind::NotFound, "not found");
    if (!pinEquals(providedPin, h.pin)) return fail("wrong pin");
    return Change{h.record, h.generation + 1};
  });
  if (!done) return fail(done.error());
  return pinOfGeneration(key, done->generation, rt.s);
}

Result<void> ReleaseName(const Runtime& rt, std::string_view name, std::string_view domain,
                         std::optional<std::string_view> providedPin) {
  auto done = changeHolding(rt, getID(name, domain, rt.s), [&](const Holding& h) -> Result<Change> {
    if (providedPin && !pinEquals(*providedPin, h.pin)) return fail("wrong pin");
    if (!h.record) return Change{std::nullopt, h.generation, false};
    return Change{std::nullopt, h.generation};
  });
  if (!done) return fail(done.error());
  return {};
}

}  // namespace hg
