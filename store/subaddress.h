// Sub-addresses: "alice+tips@example.com" is alice's address with a tag
// that services and wallets add, as in e-mail. Look-ups of a name that has
// no record of its own fall back to the name before the first "+", so the
// payment or identity check reaches alice; a record stored under the whole
// name (one saved before "+" was refused in new names) is served as it is.
// Thread safety: pure; lookUpAddress as the look-up it is given.
#pragma once

#include <string_view>

namespace hg {

// The name before the first "+"; the name itself when it has none.
std::string_view subaddressBase(std::string_view name);

// get(name); when that finds no record (an error with isNotFound()) and name
// is a sub-address with a non-empty base, get(base) instead.
template <class Get>
auto lookUpAddress(std::string_view name, Get&& get) -> decltype(get(name)) {
  auto found = get(name);
  if (found || !found.error().isNotFound()) return found;
  const std::string_view base = subaddressBase(name);
  if (base.empty() || base.size() == name.size()) return found;
  return get(base);
}

}  // namespace hg
