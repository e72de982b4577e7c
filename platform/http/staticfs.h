// The read-only folder built into the program: "static/" holding
// "style.css" (embedded at build time from web/static/style.css), and the
// handler that serves it under the "/static/" prefix. The request path is
// looked up unchanged (without its leading "/"): "/static/style.css" serves
// the style sheet as "text/css; charset=utf-8", "/static/" lists the folder
// as an HTML <pre> of links, anything else is 404 "404 page not found".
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
