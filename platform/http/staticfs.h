// The read-only folder built into the program: "static/" holding
// "style.css" (embedded at build time from web/static/style.css), and the
// handler that serves it under the "/static/" prefix. The request path is
// looked up unchanged (without its leading "/"): "/static/style.css" serves
// the style sheet as "text/css; charset=utf-8", "/static/" lists the folder
// as an HTML <pre> of links, anything else is 404 "404 page not found".
// Files are sent with "Accept-Ranges: bytes" and a GET or HEAD with one
// byte range ("bytes=a-b", "a-", "-n") gets 206 and that part with its
// Content-Range; a range past the end is 416 with "Content-Range: bytes */N".
// Several ranges, another unit, a malformed header or any If-Range get the
// whole file (200).
// Thread safety: constant data; the handler may run on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/http/message.h"

namespace hg::http {

// The content of a file of the built-in folder ("static/style.css").
std::optional<std::string_view> staticFile(std::string_view name);

void serveStatic(ResponseWriter& w, const Request& r);

}  // namespace hg::http
