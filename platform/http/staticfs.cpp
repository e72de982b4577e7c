#include "platform/http/staticfs.h"

#include <set>

#include "platform/http/sniff.h"

namespace hg::http {

namespace {

std::string_view contentTypeOf(std::string_view name, std::string_view data) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},                     {".ico", "image/vnd.microsoft.icon"},
  };
  for (auto& [ext, type] : kTypes)
    if (name.ends_with(ext)) return type;
  return detectContentType(data);
}

// The folder's entries: its files, and its subfolders with a trailing "/".
std::string listing(std::span<const EmbeddedFile> files, std::string_view folder) {
  std::set<std::string> entries;
  for (const EmbeddedFile& f : files) {
    if (!f.path.starts_with(folder)) continue;
    std::string_view rest = f.path.substr(folder.size());
    std::size_t slash = rest.find('/');
    entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  std::string out = "<pre>\n";
  for (const std::string& e : entries) out += "<a href=\"" + htmlEscape(e) + "\">" + htmlEscape(e) + "</a>\n";
  out += "</pre>\n";
  return out;
}

}  // namespace

Handler staticFolder(std::span<const EmbeddedFile> files, std::string folder) {
  return [files, folder = std::move(folder)](ResponseWriter& w, const Request& r) {
    std::string_view name = r.path;
    if (name.starts_with('/')) name.remove_prefix(1);
    if (name == folder || name == std::string_view(folder).substr(0, folder.size() - 1)) {
      w.setHeader("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(200);
      w.write(listing(files, folder));
      return;
    }
    std::optional<std::string_view> data;
    if (name.starts_with(folder)) data = findEmbedded(files, name);
    if (!data) {
      httpError(w, "404 page not found", 404);
      return;
    }
    w.setHeader("Content-Type", contentTypeOf(name, *data));
    w.setHeader("Accept-Ranges", "bytes");
    w.writeHeader(200);
    w.write(*data);
  };
}

}  // namespace hg::http
