/*
 * Answers cross-origin preflights and lets pages of any origin read the responses to allowed
 * methods. wrap() sits in front of another dispatcher: a preflight goes to answerPreflight() and
 * never reaches the inner one, while other requests are dispatched as usual with decorate() as
 * their before hook. Both paths use the same method list.
 */
#include "platform/http/cors.h"

#include <array>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace hg::http::cors {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool methodAllowed(std::string_view m) {
  // Case is ignored, so a preflight asking for "get" passes and is answered with "GET".
  std::string u = upper(m);
  return u == "GET" || u == "POST" || u == "HEAD";
}

bool headerAllowed(std::string_view h) {
  static constexpr std::array<std::string_view, 3> allowed = {"accept", "content-type",
                                                              "x-requested-with"};
  std::string l(h);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (auto a : allowed)
    if (l == a) return true;
  return false;
}

// "Content-Type, x-requested-with" -> names, split at commas and blanks.
std::vector<std::string> headerList(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : v) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

bool isPreflight(const Request& r) {
  // An OPTIONS request without this header is no preflight and goes on to the wrapped dispatcher.
  return r.method == "OPTIONS" && !r.header("Access-Control-Request-Method").empty();
}

void answerPreflight(ResponseWriter& w, const Request& r) {
  // Added to refusals too, so that a cache keeps answers for different values of these headers
  // apart.
  w.addHeader("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  std::string method = r.header("Access-Control-Request-Method");
  std::vector<std::string> requested = headerList(r.header("Access-Control-Request-Headers"));
  bool ok = !r.header("Origin").empty() && methodAllowed(method);
  // One header outside the list refuses the whole preflight; an empty list passes.
  for (auto& h : requested)
    if (!headerAllowed(h)) ok = false;
  if (ok) {
    w.setHeader("Access-Control-Allow-Origin", "*");
    w.setHeader("Access-Control-Allow-Methods", upper(method));
    if (!requested.empty()) {
      std::string joined;
      for (auto& h : requested) {
        if (!joined.empty()) joined += ", ";
        joined += text::canonicalHeaderName(h);
      }
      w.setHeader("Access-Control-Allow-Headers", joined);
    }
  }
  // A refusal has the same status: the browser recognizes it by the missing Allow headers.
  w.writeHeader(204);
}

void decorate(ResponseWriter& w, const Request& r) {
  // Added even without an Origin, or a cache could hand a copy lacking the allow header to a
  // cross-origin page.
  w.addHeader("Vary", "Origin");
  if (!r.header("Origin").empty() && methodAllowed(r.method))
    w.setHeader("Access-Control-Allow-Origin", "*");
}

Dispatcher wrap(Dispatcher next) {
  return [next = std::move(next)](Request& r) -> Dispatch {
    if (isPreflight(r)) return {answerPreflight, false, nullptr, nullptr};
    Dispatch d = next(r);
    // Replaces any before hook the inner dispatcher has set.
    d.before = decorate;
    return d;
  };
}

}  // namespace hg::http::cors
