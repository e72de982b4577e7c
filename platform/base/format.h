// Sprintf with the verbs the system's texts use: %s (text), %d (integer),
// %v (value: text, number, bool, or an Error's message), %w (an Error's
// message), %x (lower-case hex of an integer), %% (a percent sign).
// Unknown verbs and missing arguments print as "%!verb(MISSING)".
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/result.h"

namespace hg {

namespace fmtdetail {
struct Arg {
  enum class T { Str, Int, Uint, Bool, Double } t;
  std::string s;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
};
inline Arg make(std::string_view v) { return Arg{Arg::T::Str, std::string(v)}; }
inline Arg make(const std::string& v) { return Arg{Arg::T::Str, v}; }
inline Arg make(const char* v) { return Arg{Arg::T::Str, v ? v : ""}; }
inline Arg make(const Error& e) { return Arg{Arg::T::Str, e.text}; }
inline Arg make(bool v) { Arg a{Arg::T::Bool, ""}; a.i = v; return a; }
inline Arg make(double v) { Arg a{Arg::T::Double, ""}; a.d = v; return a; }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
Arg make(I v) { Arg a{Arg::T::Int, ""}; a.i = v; return a; }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
Arg make(I v) { Arg a{Arg::T::Uint, ""}; a.u = v; return a; }
std::string format(std::string_view f, const std::vector<Arg>& args);
}  // namespace fmtdetail

template <class... A>
std::string Sprintf(std::string_view f, const A&... a) {
  return fmtdetail::format(f, std::vector<fmtdetail::Arg>{fmtdetail::make(a)...});
}

}  // namespace hg
