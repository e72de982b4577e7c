// Test support (header-only, tests only): StoreDouble, a base for kv::Store
// doubles that offer get, set, del and iterate (and override whatever else
// they offer). It builds replace, replaceEach and write from those, one call
// after the other: a get that checks the condition, then the sets and
// deletes. None of them is atomic, which a double used by one test at a
// time does not need; production stores and their wrappers implement every
// kv::Store call themselves.
// Thread safety: that of the double's own calls, without atomicity.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kv/kv.h"

namespace hg::testing {

class StoreDouble : public kv::Store {
 public:
  Result<void> replace(std::string_view key, std::string_view expected,
                       std::optional<std::string_view> value) override {
    auto have = get(key);
    if (!have && !have.error().isNotFound()) return fail(have.error());
    if (!have || *have != expected) return failKind(Error::Kind::Conflict, "value changed");
    return value ? set(key, *value) : del(key);
  }

  Result<std::vector<bool>> replaceEach(const std::vector<Replacement>& list) override {
    return kv::replaceOneByOne(*this, list);
  }

  // The conditions are checked first, then the ops applied in order.
  Result<void> write(const kv::Batch& batch) override {
    if (auto ok = kv::checkConditions(*this, batch); !ok) return ok;
    for (const kv::Batch::Op& op : batch.ops) {
      Result<void> r = op.deletes() ? del(op.key) : set(op.key, op.value);
      if (!r) return r;
    }
    return {};
  }
};

}  // namespace hg::testing
