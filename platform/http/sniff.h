// Content-type sniffing of an answer body, by the WHATWG MIME sniffing
// rules over its first 512 bytes: HTML and XML markers (after leading
// blanks), PDF, PostScript, UTF byte-order marks, image, audio, video, font
// and archive signatures; text without binary bytes is
// "text/plain; charset=utf-8", anything else "application/octet-stream".
// Thread safety: pure.
#pragma once

#include <string_view>

namespace hg::http {

std::string_view detectContentType(std::string_view data);

}  // namespace hg::http
