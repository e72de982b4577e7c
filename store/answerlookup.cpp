/*
 * Serves finished answers to request handlers from the record cache, or tells them to build one. A
 * ReadyLookup carries the key, the outcome and the cache from FindReadyAnswer to KeepReadyAnswer,
 * so the cache can judge at keeping time what was seen at look-up time. A prefetched hit waits in
 * a single slot per thread until the next find there.
 */
#include "store/answerlookup.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/runtime.h"
#include "store/db.h"
#include "store/recordcache.h"

namespace hg {

namespace {
struct Prefetched {
  ReadyLookup lookup;
  std::string name, domain;
};
// Set by PrefetchReadyAnswer on an io thread, taken by the handler that runs
// right after it there.
thread_local std::optional<Prefetched> prefetched;

ReadyLookup lookUp(const Runtime& rt, ReadyAnswers::Kind kind, std::string_view name, std::string_view domain) {
  ReadyLookup out{kind, getID(name, domain, rt.s), {}, rt.records};
  if (out.cache) out.found = out.cache->answer(kind, out.key, name, domain);
  return out;
}
}  // namespace

ReadyLookup FindReadyAnswer(const Runtime& rt, ReadyAnswers::Kind kind, std::string_view name,
                            std::string_view domain) {
  if (prefetched) {
    std::optional<Prefetched> p = std::exchange(prefetched, std::nullopt);
    // The slot is already empty here, so a hit held for another question is dropped. Texts are
    // compared exactly: "Alice" does not take a hit held for "alice", though both have the same
    // key.
    if (p->lookup.kind == kind && p->name == name && p->domain == domain) return std::move(p->lookup);
  }
  return lookUp(rt, kind, name, domain);
}

bool PrefetchReadyAnswer(const Runtime& rt, ReadyAnswers::Kind kind, std::string_view name, std::string_view domain) {
  prefetched.reset();
  ReadyLookup found = lookUp(rt, kind, name, domain);
  if (!found.found.hit) return false;
  prefetched = Prefetched{std::move(found), std::string(name), std::string(domain)};
  return true;
}

ReadyAnswers::Bytes KeepReadyAnswer(const ReadyLookup& lookup, std::string_view name, std::string_view domain,
                                    std::string body) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  // Without a cache the caller still gets its body.
  if (lookup.cache) lookup.cache->keepAnswer(lookup.kind, lookup.key, lookup.found, name, domain, shared);
  return shared;
}

}  // namespace hg
