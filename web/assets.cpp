/*
 * Looks up built-in files by path; a miss becomes an empty view.
 */
#include "web/assets.h"

namespace hg::webassets {

std::string_view file(std::string_view path) { return findEmbedded(files(), path).value_or(std::string_view{}); }

}  // namespace hg::webassets
