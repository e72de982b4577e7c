// The hash of store keys for the in-memory tables, transparent so that a
// look-up by string_view builds no string.
// Thread safety: pure.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace hg {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace hg
