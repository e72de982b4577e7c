// The version of the program and the commit it was built from, fixed at
// build time (cmake/buildinfo.cmake). Thread safety: constant data.
#pragma once

#include <string_view>

namespace hg {

std::string_view buildVersion();  // "1.2.3"
std::string_view buildCommit();   // short hash, "-dirty" with uncommitted changes, or "unknown"

}  // namespace hg
