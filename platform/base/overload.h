// Overload{f, g, ...}: one callable made of several lambdas, for std::visit.
// Thread safety: a plain value.
#pragma once

namespace hg {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace hg
