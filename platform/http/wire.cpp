/*
 * Turns bytes from a connection into checked request parts, and a handler's finished answer into
 * bytes to send. On the way in, the parser bounds each header field before storing it, the target
 * is split into host, path and raw query, and the transfer codings are checked for a body whose
 * end can be found. On the way out, writeAnswer builds the head in a caller's buffer and decides
 * framing itself from the status, the body and the connection's shape. The only state kept between
 * calls is the date text, one per thread.
 */
#include "platform/http/wire.h"

#include <boost/beast/http/error.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/base/text.h"
#include "platform/http/sniff.h"

namespace hg::http {

using text::equalFold;

void RequestParser::on_field_impl(bhttp::field name, std::string_view nameString, std::string_view value,
                                  boost::system::error_code& ec) {
  if (nameString.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  // insert keeps repeated fields as separate entries, which bodyLengthUnknown relies on when it
  // looks for the last coding.
  ec = {};
  get().insert(name, nameString, value);
}

std::string_view trimBlanks(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

bool containsTokenFold(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  // The bound includes list.size(), so an empty list or a trailing comma yields one last empty
  // item; i then passes the end and the loop stops.
  while (i <= list.size()) {
    std::size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    if (equalFold(trimBlanks(list.substr(i, j - i)), token)) return true;
    i = j + 1;
  }
  return false;
}

// On false, r may already hold a host or query, so the caller must not use it.
bool parseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (target == "*") {
    r.path.assign(1, '*');  // not `= "*"`: GCC 12 reports a false -Wrestrict there
    return true;
  }
  if (!rest.starts_with('/')) {
    std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : rest.substr(0, sep))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    rest = rest.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?");
    r.urlHost = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // The query is cut off before unescaping, so an escaped question mark stays in the path:
  // "/a%3Fb?c" gives path "/a?b" and query "c".
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto p = unescapeStrict(rest, false);  // a malformed path escape is a bad request
  if (!p) return false;
  r.path = std::move(*p);
  return true;
}

bool bodyLengthUnknown(const RequestMessage& msg) {
  bool any = false;
  std::string_view last;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view v = f.value();
    std::size_t comma = v.rfind(',');
    // Later field lines overwrite earlier ones, since repeated lines form one list: "gzip,
    // chunked" passes, "chunked, gzip" does not.
    last = comma == std::string_view::npos ? v : v.substr(comma + 1);
  }
  return any && !equalFold(trimBlanks(last), "chunked");
}

// The reference is to this thread's cached text, which a later call on the same thread may
// rewrite; copy it to keep it.
const std::string& httpDate() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now == last) return text;
  last = now;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  text = buf;
  return text;
}

namespace {

// Whether t holds one of the few bytes of set: one pass over t (find_first_of
// searches the set once per byte of t).
bool hasAny(std::string_view t, std::string_view set) {
  for (char c : t)
    for (char x : set)
      if (c == x) return true;
  return false;
}

// Appends n in decimal, as std::to_string would, without a temporary.
template <class Int>
void appendNumber(std::string& out, Int n) {
  // A 64-bit integer needs at most 20 characters, sign included, so to_chars has room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

bool writeAnswer(std::string& out, const ResponseWriter& w, AnswerShape shape) {
  int status = w.status();
  bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
  out.clear();
  out.reserve(256 + w.body().size());
  out += shape.is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(out, status);
  out += ' ';
  std::string_view reason = statusText(status);
  out += reason.empty() ? std::string_view("status code") : reason;
  out += "\r\n";
  bool haveType = false, haveDate = false;
  for (auto& [k, v] : w.headers()) {
    // Framing is written below from the real body and shape; a second, differing value would make
    // the client misjudge where the answer ends.
    if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") || equalFold(k, "Connection")) continue;
    if (equalFold(k, "Content-Type")) haveType = true;
    if (equalFold(k, "Date")) haveDate = true;
    // Header values never carry line breaks onto the wire.
    if (hasAny(k, ":\r\n") || hasAny(v, "\r\n")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (bodyAllowed && !haveType && !w.body().empty()) {
    out += "Content-Type: ";
    out += detectContentType(w.body());
    out += "\r\n";
  }
  // HEAD still gets the length of the body it leaves out, while 1xx, 204 and 304 get none.
  if (bodyAllowed) {
    out += "Content-Length: ";
    appendNumber(out, w.body().size());
    out += "\r\n";
  }
  if (!haveDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  // HTTP/1.1 connections persist by default, so only closing is announced; HTTP/1.0 needs
  // keep-alive spelled out.
  if (shape.close)
    out += "Connection: close\r\n";
  else if (!shape.is11)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  // A shared body goes out from where it lies, after the head.
  bool sendBody = bodyAllowed && !shape.headOnly;
  // On true, out ends after the blank line though Content-Length already counts the body, so the
  // caller must send that body next.
  const bool shared = sendBody && w.sharedBody();
  if (sendBody && !shared) out += w.body();
  return shared;
}

}  // namespace hg::http
