// Overload{f, g, ...}: one callable made of several lambdas, for std::visit.
// Thread safety: a plain value.
#pragma once

namespace hg {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16, fuzz builds).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace hg
