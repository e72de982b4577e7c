#include "platform/http/staticfs.h"

#include <cstdint>
#include <set>
#include <string>

#include "platform/http/sniff.h"

namespace hg::http {

namespace {

std::string_view contentTypeOf(std::string_view name, std::string_view data) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},                     {".ico", "image/vnd.microsoft.icon"},
      {".ttf", "font/ttf"},                      {".txt", "text/plain; charset=utf-8"},
  };
  for (auto& [ext, type] : kTypes)
    if (name.ends_with(ext)) return type;
  return detectContentType(data);
}

// A decimal of at most 18 digits (no sign, no blanks); -1 otherwise.
std::int64_t parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return -1;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct ByteRange {
  enum Kind { None, Satisfiable, Unsatisfiable } kind = None;
  std::size_t first = 0, last = 0;  // inclusive
};

// Reads a Range header of one byte range against a file of `size` bytes:
// "bytes=a-b", "bytes=a-" or "bytes=-n". A header that is malformed, names
// another unit or several ranges is ignored (the whole file is served), as
// a server may do; a well-formed range that starts past the end is
// unsatisfiable.
ByteRange parseRange(std::string_view h, std::size_t size) {
  ByteRange r;
  if (!h.starts_with("bytes=")) return r;
  h.remove_prefix(6);
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  std::size_t dash = h.find('-');
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return r;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  auto n = static_cast<std::int64_t>(size);
  if (a.empty()) {  // the last b bytes
    std::int64_t len = parseDecimal(b);
    if (len < 0) return r;
    if (len == 0 || n == 0) {
      r.kind = ByteRange::Unsatisfiable;
      return r;
    }
    r.kind = ByteRange::Satisfiable;
    r.first = static_cast<std::size_t>(len >= n ? 0 : n - len);
    r.last = size - 1;
    return r;
  }
  std::int64_t first = parseDecimal(a);
  std::int64_t last = b.empty() ? n - 1 : parseDecimal(b);
  if (first < 0 || (!b.empty() && (last < 0 || last < first))) return r;
  if (first >= n) {
    r.kind = ByteRange::Unsatisfiable;
    return r;
  }
  r.kind = ByteRange::Satisfiable;
  r.first = static_cast<std::size_t>(first);
  r.last = static_cast<std::size_t>(last >= n ? n - 1 : last);
  return r;
}

// Serves a file, honouring a single byte range of a GET or HEAD. If-Range
// cannot match (the folder gives no validators), so it sends the whole file.
void serveFile(ResponseWriter& w, const Request& req, std::string_view type, std::string_view body) {
  w.setHeader("Content-Type", std::string(type));
  w.setHeader("Accept-Ranges", "bytes");
  ByteRange r;
  if ((req.method == "GET" || req.method == "HEAD") && !req.hasHeader("If-Range"))
    r = parseRange(req.header("Range"), body.size());
  if (r.kind == ByteRange::Unsatisfiable) {
    w.setHeader("Content-Range", "bytes */" + std::to_string(body.size()));
    httpError(w, "invalid range: failed to overlap", 416);
    return;
  }
  if (r.kind == ByteRange::Satisfiable) {
    w.setHeader("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                     std::to_string(body.size()));
    w.writeHeader(206);
    w.write(body.substr(r.first, r.last - r.first + 1));
    return;
  }
  w.writeHeader(200);
  w.write(body);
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
    serveFile(w, r, contentTypeOf(name, *data), *data);
  };
}

}  // namespace hg::http
