/*
 * Turns registered URL patterns into token lists and picks, for a request, the handler to run
 * along with its variables and blocking hints. Registration fills routes_; match() first redirects
 * an unclean path, then matchInto() walks the routes, descending into sub-routers and wrapping
 * their handlers on the way back out. serve() runs the result on the spot, while dispatcher()
 * returns it for someone else to run. Matched handlers point into the Route objects, so the router
 * must outlive them, and registration must be finished before requests are matched.
 */
#include "platform/http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <utility>

#include "platform/base/text.h"
#include "platform/log/log.h"

namespace hg::http {

namespace net = boost::asio;

namespace {


// Matches tokens[ti..] against path[pos..]. A variable takes one or more
// characters other than "/", as many as still lets the rest match.
// segEnd is the end of the path segment that holds pos when it is known
// (npos otherwise): variables of one segment share it instead of scanning
// for the next "/" again. With that, and with a variable that ends a whole
// path pattern trying only the segment's end, a hostile path such as
// "/users/@@@…@/x" costs time linear in its length.
template <class Tokens>
bool matchTokens(const Tokens& tokens, std::size_t ti, std::string_view path, std::size_t pos,
                 bool prefix, std::vector<std::string_view>& values,
                 std::size_t segEnd = std::string_view::npos) {
  if (ti == tokens.size()) return prefix || pos == path.size();
  const auto& t = tokens[ti];
  if (!t.isVar) {
    // A path with fewer characters left than the literal compares unequal, so no separate length
    // check is needed.
    if (path.compare(pos, t.text.size(), t.text) != 0) return false;
    return matchTokens(tokens, ti + 1, path, pos + t.text.size(), prefix, values, segEnd);
  }
  std::size_t end = segEnd;
  // A literal containing "/" moves pos beyond the shared segment end, which makes that end stale
  // and forces a new scan.
  if (end == std::string_view::npos || pos > end) {
    end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
  }
  // A variable never matches empty text: "/users/{id}" rejects "/users/".
  if (end == pos) return false;
  // The last token of a whole-path pattern, or a variable followed by "/":
  // only the segment's end can work.
  const bool last = ti + 1 == tokens.size();
  if ((last && !prefix) || (!last && !tokens[ti + 1].isVar && tokens[ti + 1].text.starts_with('/'))) {
    if (last && end != path.size()) return false;
    values.push_back(path.substr(pos, end - pos));
    if (matchTokens(tokens, ti + 1, path, end, prefix, values, end)) return true;
    values.pop_back();
    return false;
  }
  // Longest first: for "/u/{name}@{domain}" and "/u/a@b@c", name tries "a@b@c", then "a@b@", then
  // "a@b", where the "@" fits and domain takes "c". Each failed try pops its value, so values
  // stays aligned with the variable tokens.
  for (std::size_t stop = end; stop > pos; --stop) {
    values.push_back(path.substr(pos, stop - pos));
    if (matchTokens(tokens, ti + 1, path, stop, prefix, values, end)) return true;
    values.pop_back();
  }
  return false;
}

// "/" stays as the separator, while "?" and "%" are escaped; otherwise a decoded "?" in a path
// would start the query of the redirect target.
bool shouldEscapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

// An asynchronous route whose sub-router has only a synchronous layer: the
// layer (authentication, say) must not be skipped, so the route fails.
void missingAsyncLayer(ResponseWriter& w, const Request& r) {
  log.error().str("path", r.path).msg("asynchronous route under a synchronous middleware");
  httpError(w, "Internal Server Error", 500);
}

}  // namespace

Router::Route& Router::Route::methods(std::vector<std::string> m) {
  methods_ = std::move(m);
  return *this;
}

Router::Route& Router::Route::mayBlock() {
  mayBlock_ = true;
  return *this;
}

// Sets async_ but leaves handler_ alone, since that one serves the requests pred turns down.
Router::Route& Router::Route::asyncWhen(std::function<bool(const Request&)> pred, AsyncHandler h) {
  asyncWhen_ = std::move(pred);
  async_ = std::move(h);
  return *this;
}

Router::Route& Router::Route::refuseWith(Handler h) {
  refuse_ = std::move(h);
  return *this;
}

Router::Route& Router::Route::mayBlockWhen(std::function<bool(const Request&)> pred) {
  mayBlockWhen_ = std::move(pred);
  return *this;
}

// Splits "/u/{name}@{domain}" into literal "/u/", variable "name", literal "@", variable "domain".
// A "{" with no "}" after it is kept as literal text.
std::vector<Router::Route::Token> Router::compile(std::string_view pattern) {
  std::vector<Route::Token> out;
  std::string lit;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      std::size_t close = pattern.find('}', i);
      if (close != std::string_view::npos) {
        if (!lit.empty()) out.push_back({false, std::move(lit)});
        // A moved-from string has unspecified content, so it is cleared before it collects the
        // next literal.
        lit.clear();
        out.push_back({true, std::string(pattern.substr(i + 1, close - i - 1))});
        i = close + 1;
        continue;
      }
    }
    lit.push_back(pattern[i++]);
  }
  if (!lit.empty()) out.push_back({false, std::move(lit)});
  return out;
}

// The returned reference survives later registrations: routes_ holds pointers, so its growth moves
// those and not the Route itself.
Router::Route& Router::handle(std::string_view pattern, Handler h) {
  auto r = std::make_unique<Route>();
  std::string full = base_;
  full.append(pattern);
  r->tokens_ = compile(full);
  r->handler_ = std::move(h);
  routes_.push_back(std::move(r));
  return *routes_.back();
}

Router::Route& Router::handleAsync(std::string_view pattern, AsyncHandler h) {
  Route& r = handle(pattern, nullptr);
  r.async_ = std::move(h);
  return r;
}

Router::Route& Router::handlePrefix(std::string_view pattern, Handler h) {
  Route& r = handle(pattern, std::move(h));
  r.prefix_ = true;
  return r;
}

Router& Router::subrouter(std::string_view prefix, Middleware mw, AsyncMiddleware amw) {
  Route& r = handlePrefix(prefix, nullptr);
  r.sub_ = std::make_shared<Router>();
  // The child's base is the full prefix from the root, so its patterns are matched against the
  // whole path and variables in the prefix are captured again there. "/v1" below "/api" gives
  // "/api/v1".
  r.sub_->base_ = base_;
  r.sub_->base_.append(prefix);
  r.middleware_ = std::move(mw);
  r.asyncMiddleware_ = std::move(amw);
  return *r.sub_;
}

namespace {
// An empty function must stay empty: a Through around it would make a non-empty std::function, and
// tests such as "if (m.async)" would wrongly succeed.
template <class F>
F through(const F& f) {
  if (!f) return nullptr;
  return Through<F>{&f};
}
}  // namespace

// Writes m just before reporting Matched. A sub-router without a match does not end the search;
// the routes registered after it are still tried.
Router::Outcome Router::matchInto(const Request& req, Match& m) const {
  bool mismatch = false;
  std::vector<std::string_view> values;
  for (const auto& rp : routes_) {
    const Route& route = *rp;
    // A route that matched the path but not the method leaves its values behind.
    values.clear();
    if (!matchTokens(route.tokens_, 0, req.path, 0, route.prefix_, values)) continue;
    if (route.sub_) {
      Outcome o = route.sub_->matchInto(req, m);
      if (o == Outcome::Matched) {
        bool layerMissing = false;
        if (m.async) {
          if (route.asyncMiddleware_) {
            // Wrapping happens as the recursion returns, so with nested sub-routers the outermost
            // layer runs first.
            m.async = route.asyncMiddleware_(std::move(m.async));
          } else if (route.middleware_) {
            layerMissing = true;
            m.async = nullptr;
            m.asyncWhen = nullptr;
            // This also replaces a synchronous handler set beside asyncWhen. The layer at this
            // level is not applied to the 500, but those of enclosing sub-routers are.
            m.handler = missingAsyncLayer;
          }
        }
        // A purely asynchronous route has an empty handler, which must not be wrapped into one
        // that looks callable.
        if (route.middleware_ && m.handler && !layerMissing) m.handler = route.middleware_(m.handler);
        return o;
      }
      if (o == Outcome::MethodMismatch) mismatch = true;
      continue;
    }
    // An empty list accepts any method.
    if (!route.methods_.empty()) {
      bool ok = false;
      for (auto& meth : route.methods_)
        if (meth == req.method) ok = true;
      if (!ok) {
        // Remembered rather than returned, because a later route may take the same path with this
        // method.
        mismatch = true;
        continue;
      }
    }
    m.handler = through(route.handler_);
    m.async = through(route.async_);
    m.asyncWhen = through(route.asyncWhen_);
    m.refuse = through(route.refuse_);
    m.mayBlock = route.mayBlock_;
    m.mayBlockWhen = through(route.mayBlockWhen_);
    m.vars.clear();
    std::size_t vi = 0;
    // values holds one entry per variable token, in order; if a name occurs twice, the later value
    // wins. The text is copied out of req.path.
    for (auto& t : route.tokens_)
      if (t.isVar) m.vars[t.text] = std::string(values[vi++]);
    return Outcome::Matched;
  }
  return mismatch ? Outcome::MethodMismatch : Outcome::NoMatch;
}

namespace {
void methodNotAllowed(ResponseWriter& w, const Request&) { w.writeHeader(405); }
}  // namespace

Router::Match Router::match(const Request& r) const {
  Match m;
  std::string clean = cleanPath(r.path);
  // Checked before any route, so an unclean path is redirected even if nothing would match it.
  // "/a//b" with query "x=1" goes to "/a/b?x=1".
  if (clean != r.path) {
    std::string location = escapePath(clean);
    if (!r.rawQuery.empty()) {
      location += '?';
      location += r.rawQuery;
    }
    m.handler = [location](ResponseWriter& w, const Request&) {
      w.setHeader("Location", location);
      w.writeHeader(301);
    };
    // Wrapped per request since the location differs; the 404 and 405 answers are wrapped once, in
    // wrapOwnAnswers().
    if (ownWrap_) m.handler = ownWrap_(std::move(m.handler));
    return m;
  }
  switch (matchInto(r, m)) {
    case Outcome::Matched:
      return m;
    case Outcome::MethodMismatch:
      m.handler = methodNotAllowed_ ? methodNotAllowed_ : Handler(methodNotAllowed);
      break;
    case Outcome::NoMatch:
      m.handler = notFound_ ? notFound_ : Handler(notFound);
      break;
  }
  // The router's own answers must be plain handlers: a leftover async would be chosen over
  // m.handler.
  m.vars.clear();
  m.async = nullptr;
  m.asyncWhen = nullptr;
  m.refuse = nullptr;
  m.mayBlock = false;
  m.mayBlockWhen = nullptr;
  return m;
}

// mw must not be empty, as it is called right here. It is called again for each redirect, possibly
// from several threads at once.
void Router::wrapOwnAnswers(Middleware mw) {
  ownWrap_ = std::move(mw);
  notFound_ = ownWrap_(notFound);
  methodNotAllowed_ = ownWrap_(methodNotAllowed);
}

void Router::serve(ResponseWriter& w, Request& r) const {
  Match m = match(r);
  // Stored before asyncWhen is asked, because the predicate may read the variables.
  r.vars = std::move(m.vars);
  if (!m.async || (m.asyncWhen && !m.asyncWhen(r))) {
    m.handler(w, r);
    return;
  }
  net::io_context ioc{1};
  std::exception_ptr failure;
  // run() returns once the coroutine has ended, so w, r and m outlive it. Its exception is kept
  // and rethrown below, reaching the caller as one from a synchronous handler would.
  net::co_spawn(ioc, m.async(w, r), [&failure](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

void Router::serve(ResponseWriter& w, const Request& r) const {
  // The other overload writes vars, so it gets a copy and the caller's request stays unchanged.
  Request copy = r;
  serve(w, copy);
}

Dispatcher Router::dispatcher() const {
  return [this](Request& r) -> Dispatch {
    Match m = match(r);
    r.vars = std::move(m.vars);
    if (m.async && (!m.asyncWhen || m.asyncWhen(r))) return {nullptr, false, std::move(m.async), std::move(m.refuse)};
    // Asked after r.vars is set; when present, the predicate overrides the fixed flag.
    bool block = m.mayBlockWhen ? m.mayBlockWhen(r) : m.mayBlock;
    return {std::move(m.handler), block, nullptr, std::move(m.refuse)};
  };
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Rooted before cleaning: "a/b" becomes "/a/b".
  if (p.front() != '/') return text::cleanPath(std::string("/").append(p), true);
  return text::cleanPath(p, true);
}

std::string escapePath(std::string_view p) { return text::percentEscape(p, shouldEscapeInPath); }

void notFound(ResponseWriter& w, const Request&) { httpError(w, "404 page not found", 404); }

}  // namespace hg::http
