#include "platform/base/format.h"

#include <cstdio>

namespace hg::fmtdetail {

static std::string render(const Arg& a, char verb) {
  switch (a.t) {
    case Arg::T::Str:
      return a.s;
    case Arg::T::Bool:
      return a.i ? "true" : "false";
    case Arg::T::Double: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.d);
      return buf;
    }
    case Arg::T::Int:
      if (verb == 'x') {
        char buf[32];
        if (a.i < 0) {
          std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-(a.i + 1)) + 1ULL);
        } else {
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.i));
        }
        return buf;
      }
      return std::to_string(a.i);
    case Arg::T::Uint:
      if (verb == 'x') {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llx", a.u);
        return buf;
      }
      return std::to_string(a.u);
  }
  return {};
}

std::string format(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(f.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%' || i + 1 == f.size()) {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    if (f[j] == '+' && j + 1 < f.size()) ++j;  // %+v: records render themselves
    char verb = f[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += render(args[next++], verb);
  }
  return out;
}

}  // namespace hg::fmtdetail
