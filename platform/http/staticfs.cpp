#include "platform/http/staticfs.h"

#include <string>

namespace hg::http {

namespace assets {
extern const std::string_view styleCss;
}

std::optional<std::string_view> staticFile(std::string_view name) {
  if (name == "static/style.css") return assets::styleCss;
  return std::nullopt;
}

void serveStatic(ResponseWriter& w, const Request& r) {
  std::string_view name = r.path;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name == "static/" || name == "static") {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write("<pre>\n<a href=\"style.css\">style.css</a>\n</pre>\n");
    return;
  }
  if (auto f = staticFile(name)) {
    w.setHeader("Content-Type", "text/css; charset=utf-8");
    w.setHeader("Accept-Ranges", "bytes");
    w.writeHeader(200);
    w.write(*f);
    return;
  }
  httpError(w, "404 page not found", 404);
}

}  // namespace hg::http
