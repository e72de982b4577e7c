// The request router. Routes are tried in registration order and the first
// that matches path and method wins. A whole-path pattern matches the path
// exactly (no trailing slash added or removed); a prefix pattern matches any
// path starting with it. "{name}" matches one or more characters other than
// "/"; several variables may share one segment, and an earlier variable takes
// as much as it can ("/u/{name}@{domain}" splits at the last "@").
// A sub-router ("/api/v1") appends its routes' patterns to its prefix and
// wraps every handler it matches in a middleware, which sees the route
// variables on the request.
// The router answers by itself: 301 to the cleaned path for a path with
// doubled slashes or "."/".." elements, 405 (empty body) when a path matched
// but no method did, else 404 "404 page not found".
// Thread safety: build on one thread; match/serve may then run on any number
// of threads at once (the router is only read).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.h"

namespace hg::http {

using Middleware = std::function<Handler(Handler)>;
// The same layer for asynchronous handlers.
using AsyncMiddleware = std::function<AsyncHandler(AsyncHandler)>;

// What a match hands out for a route's function: a call through to it. The
// routes outlive every request they route (the dispatcher refers to the
// router), and a call through copies without allocating, where a copy of
// the function would allocate for every request.
template <class F>
struct Through {
  const F* to;
  template <class... A>
  auto operator()(A&&... a) const {
    return (*to)(std::forward<A>(a)...);
  }
};

class Router {
 public:
  class Route {
   public:
    // Restricts the route to these methods (compared exactly, upper case).
    Route& methods(std::vector<std::string> m);
    // Marks the handler as one that may block: the server runs it on the
    // blocking executor instead of an io thread.
    Route& mayBlock();
    // Decides per request whether the handler may block; the route variables
    // are already set on the request when it is asked. Requests for which it
    // answers false run on the io thread. Overrides mayBlock().
    Route& mayBlockWhen(std::function<bool(const Request&)> pred);
    // Requests for which pred answers true (the route variables set) run h,
    // a coroutine, instead of the route's handler; the others run as before.
    Route& asyncWhen(std::function<bool(const Request&)> pred, AsyncHandler h);
    // The route's own answer to a request that a bound refuses (the
    // server's per-client share), instead of 503.
    Route& refuseWith(Handler h);

   private:
    friend class Router;
    struct Token {
      bool isVar;
      std::string text;  // literal text, or the variable's name
    };
    std::vector<Token> tokens_;
    bool prefix_ = false;
    std::vector<std::string> methods_;
    bool mayBlock_ = false;
    std::function<bool(const Request&)> mayBlockWhen_;
    Handler handler_;
    AsyncHandler async_;
    std::function<bool(const Request&)> asyncWhen_;
    Handler refuse_;
    std::shared_ptr<Router> sub_;
    Middleware middleware_;
    AsyncMiddleware asyncMiddleware_;
  };

  // The outcome of matching: the handler to run (the router's own 301/404/405
  // answers included), the route variables, and whether it may block.
  struct Match {
    Handler handler;
    AsyncHandler async;  // set for an asynchronous route (handler then empty)
    // When set, decides per request whether async runs instead of handler.
    std::function<bool(const Request&)> asyncWhen;
    Handler refuse;  // the route's answer to a refused request, if any
    std::map<std::string, std::string, std::less<>> vars;
    bool mayBlock = false;
    // When set, decides mayBlock once the variables are on the request.
    std::function<bool(const Request&)> mayBlockWhen;
  };

  Router() = default;

  Route& handle(std::string_view pattern, Handler h);        // whole path
  Route& handlePrefix(std::string_view pattern, Handler h);  // prefix
  // A whole-path route whose handler is a coroutine (never blocks; mayBlock
  // does not apply).
  Route& handleAsync(std::string_view pattern, AsyncHandler h);
  // A sub-router under prefix; its routes' handlers are wrapped by mw (which
  // may be empty for none), its asynchronous routes' by amw. An asynchronous
  // route under a sub-router with mw but no amw is answered 500 (its layer
  // would be skipped). The returned router is owned by this one.
  Router& subrouter(std::string_view prefix, Middleware mw, AsyncMiddleware amw = {});

  // Wraps the router's own answers (301, 404, 405) in mw, for instance to
  // count them; sub-routers keep theirs.
  void wrapOwnAnswers(Middleware mw);

  Match match(const Request& r) const;
  // Matches, stores the variables in r.vars and runs the handler; an
  // asynchronous one runs to its end on a private io_context of the caller's
  // thread (for tests and in-memory use).
  void serve(ResponseWriter& w, Request& r) const;
  void serve(ResponseWriter& w, const Request& r) const;
  // match() as a Dispatcher that stores the variables in the request. The
  // router must outlive it.
  Dispatcher dispatcher() const;

 private:
  enum class Outcome { Matched, MethodMismatch, NoMatch };
  Outcome matchInto(const Request& r, Match& m) const;
  static std::vector<Route::Token> compile(std::string_view pattern);

  std::vector<std::unique_ptr<Route>> routes_;
  std::string base_;  // prefix of a sub-router, prepended to its patterns
  Middleware ownWrap_;                   // wraps the own answers, when set
  Handler notFound_, methodNotAllowed_;  // the own answers, wrapped
};

// The lexically cleaned form of a request path: rooted, no doubled slashes,
// no "." or ".." elements; a trailing slash of p is kept.
std::string cleanPath(std::string_view p);
// Percent-encodes a decoded path for a URL (as the path part of a Location).
std::string escapePath(std::string_view p);

// The 404 answer: "404 page not found".
void notFound(ResponseWriter& w, const Request& r);

}  // namespace hg::http
