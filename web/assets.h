// The front end's built-in files, from web/pages and web/static (embedded
// at build time by cmake/embed.cmake): "pages/index.html",
// "pages/grab.html" and "static/style.css".
// Thread safety: constant data.
#pragma once

#include <span>
#include <string_view>

#include "platform/base/embedded.h"

namespace hg::webassets {

std::span<const EmbeddedFile> files();
// The built-in file at path; "" when there is none.
std::string_view file(std::string_view path);

}  // namespace hg::webassets
