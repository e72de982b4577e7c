#include "store/answerlookup.h"

#include <memory>

#include "core/runtime.h"
#include "store/db.h"
#include "store/recordcache.h"

namespace hg {

ReadyLookup FindReadyAnswer(ReadyAnswers::Kind kind, std::string_view name, std::string_view domain) {
  ReadyLookup out{kind, getID(name, domain), {}, dynamic_cast<RecordCache*>(runtime().db)};
  if (out.cache) out.found = out.cache->answer(kind, out.key, name, domain);
  return out;
}

ReadyAnswers::Bytes KeepReadyAnswer(const ReadyLookup& lookup, std::string_view name, std::string_view domain,
                                    std::string body) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  if (lookup.cache) lookup.cache->keepAnswer(lookup.kind, lookup.key, lookup.found, name, domain, shared);
  return shared;
}

}  // namespace hg
