/*
 * Turns the raw texts of a request into fields, collects an answer in memory, and builds the stock
 * answers: plain text, errors and redirects. parseFields parses the query and the form body once
 * into `parsed`; the readers use that when it is set and otherwise run the same parse on the raw
 * text. URL-encoded text goes through parseQueryBounded and unescapeStrict, multipart bodies
 * through parseMultipart and parseMediaType. ResponseWriter holds its body either in body_ or in
 * shared_, with body_ empty while shared_ is set.
 */
#include "platform/http/message.h"

#include "platform/codec/codec.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/base/text.h"

namespace hg::http {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

using text::equalFold;

// Returns a view into s, so the text behind s must outlive it. "\r" is removed only at the end.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A media type and its parameters ("multipart/form-data; boundary=x").
// Type and parameter names are lower-cased; values may be quoted.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The first parameter of that name wins. The comparison is exact, so name must be given in lower
  // case, as the parser stores it. An absent parameter and an empty one both read as "".
  std::string param(std::string_view name) const {
    for (auto& [k, v] : params)
      if (k == name) return v;
    return "";
  }
};

// Takes name=value pairs off the front of rest, which each round must shorten. A remainder without
// "=" ends the list and keeps what was read. In `Form-Data; NAME="a;b"` the type becomes
// "form-data" and the parameter name "name", while the quoted value stays "a;b".
MediaType parseMediaType(std::string_view v) {
  MediaType m;
  std::size_t semi = v.find(';');
  std::string_view t = trimSpace(v.substr(0, semi));
  for (char c : t) m.type.push_back(lowerAscii(c));
  if (semi == std::string_view::npos) return m;
  std::string_view rest = v.substr(semi + 1);
  while (!rest.empty()) {
    rest = trimSpace(rest);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name;
    for (char c : trimSpace(rest.substr(0, eq))) name.push_back(lowerAscii(c));
    rest = rest.substr(eq + 1);
    rest = trimSpace(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // The backslash is skipped and the character after it taken as it is, so an escaped quote
        // does not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      rest = i < rest.size() ? rest.substr(i + 1) : std::string_view{};
      std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      std::size_t next = rest.find(';');
      value = std::string(trimSpace(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    m.params.emplace_back(std::move(name), std::move(value));
  }
  return m;
}

// The plain (non-file) fields of a multipart/form-data body. Any syntax
// fault yields an empty list: a half-understood form is not trusted. More
// than maxParts parts set *tooMany and yield an empty list too.
std::vector<std::pair<std::string, std::string>> parseMultipart(std::string_view body,
                                                                std::string_view boundary,
                                                                std::size_t maxParts, bool* tooMany) {
  std::vector<std::pair<std::string, std::string>> out;
  // An absent boundary arrives here as "" and would make dash a bare "--", which ordinary text can
  // hold. RFC 2046 allows a boundary at most 70 characters.
  if (boundary.empty() || boundary.size() > 70) return {};
  std::string dash = "--" + std::string(boundary);
  // The first delimiter line, possibly after a preamble.
  std::size_t pos = 0;
  // The boundary counts only at the start of the body or of a line; a match inside a line is
  // passed over by moving one byte on.
  for (;;) {
    std::size_t at = body.find(dash, pos);
    if (at == std::string_view::npos) return {};
    if (at == 0 || body[at - 1] == '\n') {
      pos = at;
      break;
    }
    pos = at + 1;
  }
  // Here pos stands on a delimiter and parts is the number of parts already read, files and
  // nameless ones included. With maxParts 2, a third part is still read and the next round, parts
  // being 3, gives up; two parts and the closing delimiter pass.
  for (std::size_t parts = 0;; ++parts) {
    if (parts > maxParts) {
      *tooMany = true;
      return {};
    }
    pos += dash.size();
    if (body.substr(pos, 2) == "--") return out;  // closing delimiter
    // Rest of the delimiter line: optional blanks, then the line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    else if (body.substr(pos, 1) == "\n") pos += 1;
    else return {};
    // Part headers up to an empty line.
    std::string name;
    bool isFile = false;
    bool sawDisposition = false;
    for (;;) {
      std::size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return {};
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return {};
      if (equalFold(trimSpace(line.substr(0, colon)), "Content-Disposition")) {
        MediaType d = parseMediaType(line.substr(colon + 1));
        if (d.type == "form-data") {
          sawDisposition = true;
          name = d.param("name");
          // param("filename") could not tell an absent file name from an empty one, so the list
          // itself is searched: filename="" also marks a file.
          for (auto& [k, v] : d.params)
            if (k == "filename") isFile = true;
        }
      }
    }
    // Part content runs to the line end before the next delimiter.
    std::size_t next = pos;
    std::size_t contentEnd;
    for (;;) {
      std::size_t at = body.find(dash, next);
      if (at == std::string_view::npos) return {};
      // The line end before the delimiter belongs to the delimiter, not to the content:
      // "ln\r\nd\r\n--XyZ" yields "ln\r\nd".
      if (at >= 1 && body[at - 1] == '\n') {
        contentEnd = at - 1;
        if (contentEnd > pos && body[contentEnd - 1] == '\r') --contentEnd;
        // When the delimiter stands right at pos, at - 1 is the line feed that ended the headers.
        // Without this clamp contentEnd - pos would wrap around and take in the rest of the body.
        if (contentEnd < pos) contentEnd = pos;
        next = at;
        break;
      }
      next = at + 1;
    }
    if (sawDisposition && !name.empty() && !isFile)
      out.emplace_back(std::move(name), std::string(body.substr(pos, contentEnd - pos)));
    pos = next;
  }
}

std::string pathDir(std::string_view p) {
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash + 1));
}

// True for a letter followed by letters, digits, "+", "-" or "." up to a colon. Any other
// character before the colon ends the search, so "c/../d" and "a?x=http:" count as relative.
bool hasScheme(std::string_view u) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

std::string hexEscapeNonAscii(std::string_view s) {
  return text::percentEscape(s, [](unsigned char c) { return c >= 0x80; });
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

bool Request::hasHeader(std::string_view name) const {
  for (auto& h : headers)
    if (equalFold(h.first, name)) return true;
  return false;
}

std::string Request::host() const { return urlHost.empty() ? header("Host") : urlHost; }

namespace {

// The body's form fields (none when it is not a form); nullopt when there
// are more than maxFields.
std::optional<Fields> parseForm(const Request& r, std::size_t maxFields) {
  MediaType ct = parseMediaType(r.header("Content-Type"));
  if (ct.type == "application/x-www-form-urlencoded" &&
      (r.method == "POST" || r.method == "PUT" || r.method == "PATCH"))
    return parseQueryBounded(r.body, maxFields);
  if (ct.type == "multipart/form-data") {
    bool tooMany = false;
    Fields f = parseMultipart(r.body, ct.param("boundary"), maxFields, &tooMany);
    if (tooMany) return std::nullopt;
    return f;
  }
  return Fields{};
}

// The pointer goes into fields and is good only as long as fields lives unchanged.
const std::string* firstValue(const Fields& fields, std::string_view name) {
  for (auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

bool Request::parseFields() {
  // Nothing to parse (most hot-path requests): the readers below work on
  // the empty texts directly.
  if (rawQuery.empty() && body.empty()) return true;
  // `parsed` is set only after both parses succeed, so a failing form leaves no half result. Later
  // changes to rawQuery, headers or body do not refresh it, and copies of the request share it.
  auto q = parseQueryBounded(rawQuery, kMaxFields);
  if (!q) return false;
  auto f = parseForm(*this, kMaxFields);
  if (!f) return false;
  parsed = std::make_shared<const ParsedFields>(ParsedFields{std::move(*q), std::move(*f)});
  return true;
}

// Without `parsed`, each reader runs parseFields()'s own parse of the text
// it needs; a text over the bound reads as empty.
Fields Request::queryFields() const {
  if (parsed) return parsed->query;
  if (rawQuery.empty()) return {};
  return parseQueryBounded(rawQuery, kMaxFields).value_or(Fields{});
}

Fields Request::formFields() const {
  if (parsed) return parsed->form;
  return parseForm(*this, kMaxFields).value_or(Fields{});
}

std::string Request::query(std::string_view name) const {
  if (parsed) {
    const std::string* v = firstValue(parsed->query, name);
    return v ? *v : "";
  }
  // The list must stay in a local while v points into it.
  Fields q = queryFields();
  const std::string* v = firstValue(q, name);
  return v ? *v : "";
}

// A field present in the form wins even when its value is empty; only a missing one falls back to
// the query.
std::string Request::formValue(std::string_view name) const {
  if (parsed) {
    if (const std::string* v = firstValue(parsed->form, name)) return *v;
    return query(name);
  }
  Fields f = formFields();
  if (const std::string* v = firstValue(f, name)) return *v;
  return query(name);
}

std::string Request::var(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

std::optional<Fields> parseQueryBounded(std::string_view raw, std::size_t maxPairs) {
  Fields out;
  while (!raw.empty()) {
    // Stops before the rest of an overlong text is decoded. The check after the loop is needed
    // too: with maxPairs 2 and "a=1&b=2&c=3" the third pair is the last, and the loop ends before
    // this line sees it.
    if (out.size() > maxPairs) return std::nullopt;
    std::size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Semicolons are no separators, and a pair holding one is dropped.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::size_t eq = piece.find('=');
    // The piece is split before it is decoded, so an escaped "=" or "&" stays part of its key or
    // value: "a%3D=x" gives the key "a=".
    auto key = unescapeStrict(piece.substr(0, eq), true);
    if (!key) continue;
    auto value = unescapeStrict(eq == std::string_view::npos ? "" : piece.substr(eq + 1), true);
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  if (out.size() > maxPairs) return std::nullopt;
  return out;
}

std::optional<std::string> unescapeStrict(std::string_view s, bool plusAsSpace) {
  if (s.find_first_of(plusAsSpace ? "%+" : "%") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = codec::hexDigitValue(s[i + 1]), l = codec::hexDigitValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // For "%41" this is 4 * 16 + 1 = 65, the letter "A". The decoded byte is not looked at
      // again, so "%2B" gives a plain "+" even with plusAsSpace.
      out.push_back(char(h * 16 + l));
      i += 2;
    } else {
      out.push_back(plusAsSpace && c == '+' ? ' ' : c);
    }
  }
  return out;
}

std::string unescape(std::string_view s, bool plusAsSpace) {
  if (s.find_first_of(plusAsSpace ? "%+" : "%") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A "%" that starts no valid escape falls through and is copied, and the characters after it
    // are read on their own, so "c%zz%" comes out unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int h = codec::hexDigitValue(s[i + 1]), l = codec::hexDigitValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(char(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// Removes all headers of that name, however they are spelled, and appends the new one at the end,
// so its place in the list can change.
void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  delHeader(name);
  headers_.emplace_back(text::canonicalHeaderName(name), std::string(value));
}

void ResponseWriter::addHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(text::canonicalHeaderName(name), std::string(value));
}

void ResponseWriter::delHeader(std::string_view name) {
  std::erase_if(headers_, [&](const Header& h) { return equalFold(h.first, name); });
}

std::string ResponseWriter::header(std::string_view name) const {
  for (auto& [k, v] : headers_)
    if (equalFold(k, name)) return v;
  return "";
}

// 0 in status_ means not set yet. Nothing is sent here, so headers may still be changed after the
// status is fixed.
void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  // exchange hands the old pointer to a temporary that lives to the end of the statement, so the
  // shared text stays alive while it is copied, even if this writer was its last holder. The
  // shared string itself is not altered.
  if (shared_) body_.assign(*std::exchange(shared_, nullptr));
  body_.append(data);
}

void ResponseWriter::write(std::shared_ptr<const std::string> data) {
  // A null pointer leaves the writer as it was, status included.
  if (!data) return;
  if (!body_.empty() || shared_) {
    write(std::string_view(*data));
    return;
  }
  if (!status_) status_ = 200;
  shared_ = std::move(data);
}

void ResponseWriter::write(std::string&& data) {
  if (!body_.empty() || shared_) {
    write(std::string_view(data));
    return;
  }
  if (!status_) status_ = 200;
  body_ = std::move(data);
}

void plainText(ResponseWriter& w, std::string_view text, int status) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
}

void httpError(ResponseWriter& w, std::string_view text, int status) {
  plainText(w, text, status);
  w.write("\n");
}

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string url(location);
  // A relative target is made absolute against the request path and cleaned,
  // keeping a trailing slash and the query.
  if (!hasScheme(url) && !url.starts_with("//")) {
    std::string oldPath = r.path.empty() ? "/" : r.path;
    // Traced for path "/a/b" and location "c/../d?x=1": the directory "/a/" goes in front, "?x=1"
    // is cut off, "/a/c/../d" is cleaned to "/a/d", and the query is put back, giving "/a/d?x=1".
    if (url.empty() || url.front() != '/') url = pathDir(oldPath) + url;
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = text::cleanPath(url, false);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  // Must be found out before the default type is set below, because it also decides on the body: a
  // handler that chose its own Content-Type gets no HTML from here.
  bool hadType = false;
  for (auto& h : w.headers())
    if (equalFold(h.first, "Content-Type")) hadType = true;
  w.setHeader("Location", hexEscapeNonAscii(url));
  if (!hadType && (r.method == "GET" || r.method == "HEAD"))
    w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    w.write("<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n");
  }
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace hg::http
