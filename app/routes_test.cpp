/*
 * Builds the real route table under chosen settings and checks where requests land. Most requests
 * are only matched, and the handler found is recognised by unwrapping the counting wrapper and
 * comparing function pointers or counter addresses; those that cannot be named this way are run
 * and judged by status. Two further tests send requests through, to check the redirect target and
 * the metrics labels.
 */
#include <gtest/gtest.h>

#include "app/health.h"
#include "app/routes.h"
#include "core/buildinfo.h"
#include "core/metrics.h"
#include "core/runtime.h"
#include "lnurl/lnurl.h"
#include "lnurl/verify.h"
#include "nostr/nostr.h"
#include "web/easy.h"
#include "web/grab.h"
#include "web/html.h"

namespace hg {
namespace {

using HandlerFn = void (*)(http::ResponseWriter&, const http::Request&);
using AsyncHandlerFn = boost::asio::awaitable<void> (*)(http::ResponseWriter&, const http::Request&);

// Where a request lands: the name of the handler it reached ("v1" for the
// account routes, behind their PIN middleware), with "+block" when the route
// runs on the blocking executor, "+blockWhen" when each request decides,
// "+asyncWhen" when some of its requests run as a coroutine and "+async"
// when its handler is a coroutine (waiting without a thread);
// else (the redirect, static files, the router's own answers) the status
// that the handler, which never blocks, answers with.
// The T behind a matched function, through the router's call-through.
template <class T, class F>
const T* targetOf(const F& fn) {
  // The router may hand out a wrapper that only points to the stored function. In that case the
  // search goes on in what it points to, otherwise in fn itself; null means the function holds no
  // T.
  if (const auto* t = fn.template target<http::Through<F>>()) return t->to->template target<T>();
  return fn.template target<T>();
}

// Only matches the request at first; a handler is run solely on the last lines. The possible
// results are described above targetOf.
std::string reached(const http::Router& router, const std::string& method, const std::string& path) {
  http::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  http::Router::Match m = router.match(r);
  // A route marked as blocking outright is shown as "+block" even if it also has a per-request
  // test; "+asyncWhen" is added to either.
  const std::string block = std::string(m.mayBlock       ? "+block"
                                        : m.mayBlockWhen ? "+blockWhen"
                                                         : "") +
                            (m.asyncWhen ? "+asyncWhen" : "");
  // With asyncWhen the coroutine serves only some requests, so the route is named after its plain
  // handler: the lnurlp route gives "lnurl+asyncWhen", not a "+async" name.
  const CountedAsyncHandler* a = m.asyncWhen ? nullptr : targetOf<CountedAsyncHandler>(m.async);
  if (a) {
    // Account routes are told by their shared counters, since the PIN check wraps their handlers
    // and hides the function pointer. This relies on route() returning the same object for the
    // same label.
    if (a->counters == &serverMetrics().route("/api/v1")) return "v1+async";
    if (const AsyncHandlerFn* f = a->inner.target<AsyncHandlerFn>()) {
      if (*f == handleEasyAsync) return "easy+async";
      if (*f == handleGrabAsync) return "grab+async";
      if (*f == handleVerify) return "verify+async";
    }
    return "unnamed+async";
  }
  if (const CountedHandler* c = targetOf<CountedHandler>(m.handler)) {
    if (c->counters == &serverMetrics().route("/api/v1")) return "v1" + block;
    // Matches only handlers registered as plain functions of exactly this type; anything else
    // falls through to the status below.
    if (const HandlerFn* f = c->inner.target<HandlerFn>()) {
      const std::pair<HandlerFn, const char*> named[] = {
          {handleLNURL, "lnurl"}, {handleNip05, "nip05"},     {handleEasy, "easy"},     {handleListUsers, "listUsers"},
          {handleIndex, "index"}, {handleHealthz, "healthz"}, {handleReadyz, "readyz"},
      };
      for (const auto& [fn, name] : named)
        if (*f == fn) return name + block;
    }
  }
  // A handler that may block is reported and not run, as running it could need a store.
  if (!block.empty()) return "unnamed" + block;
  // The root redirect ends here, for example: it is counted but not in the list of names, so it is
  // run and gives "303".
  http::ResponseWriter w;
  m.handler(w, r);
  return std::to_string(w.status());
}

// Which routes exist under each combination of ALLOW_API and ALLOW_REGISTRATION.
TEST(registerRoutes, SettingsDecideWhichRoutesExist) {
  // The rows tell a missing route from a refused method. Without registration, POST to
  // /api/v1/claim is "404" because the route was never added, while POST to /api/v1/users/a@b is
  // "405" because the path exists for other methods. The nip05 and GET users rows carry no block
  // suffix, which is what registerRoutes gives when the store is not a shared one.
  struct Case {
    bool api, reg;
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {true, true, "POST", "/.well-known/lnurlp/alice", "405"},
      {true, true, "HEAD", "/.well-known/lnurlp/alice", "405"},
      {true, true, "GET", "/.well-known/lnurlp/alice", "lnurl+asyncWhen"},
      {true, true, "GET", "/.well-known/lnurlp/alice/verify/00ff", "verify+async"},
      {true, true, "HEAD", "/.well-known/lnurlp/alice/verify/00ff", "405"},
      {true, true, "GET", "/.well-known/nostr.json", "nip05"},
      {true, true, "GET", "/static/style.css", "200"},
      {true, true, "GET", "/healthz", "healthz"},
      {true, true, "GET", "/readyz", "readyz+block"},
      {true, true, "GET", "/lnaddress", "index"},
      {true, true, "GET", "/lnaddress/", "404"},
      {true, true, "GET", "/api/easy", "404"},
      {true, true, "POST", "/api/easy/", "easy+async"},
      {true, true, "GET", "/api/listUsers/", "listUsers+block"},
      {true, true, "POST", "/api/v1/claim", "v1+async"},
      {true, true, "GET", "/api/v1/claim", "405"},
      {true, false, "POST", "/api/v1/claim", "404"},
      {true, false, "POST", "/api/v1/users/a@b", "405"},
      {true, false, "GET", "/api/v1/users/a@b", "v1"},
      {true, false, "PUT", "/api/v1/users/a@b", "v1+async"},
      {true, false, "DELETE", "/api/v1/users/a@b", "v1+block"},
      {false, true, "POST", "/api/easy/", "404"},
      {false, true, "GET", "/api/listUsers/", "404"},
      {false, true, "GET", "/api/v1/users/a@b", "404"},
      {false, true, "POST", "/grab", "grab+async"},
      {true, true, "GET", "/", "303"},
      {true, true, "GET", "//x", "301"},
  };
  ScopedRuntime scope;
  for (const auto& c : cases) {
    // Must come before registerRoutes, which reads both switches while it adds routes; a later
    // change would not alter the table.
    scope.editSettings([&](Settings& s) {
      s.AllowAPI = c.api;
      s.AllowRegistration = c.reg;
    });
    // A new router for each row, so that routes allowed by an earlier row do not remain.
    http::Router router;
    registerRoutes(router);
    EXPECT_EQ(reached(router, c.method, c.path), c.want)
        << c.method << " " << c.path << " api=" << c.api << " reg=" << c.reg;
  }
}

// The front page redirects to the registration page unless a forwarding address is set, and then
// to exactly that address, with status 303 both times.
TEST(registerRoutes, RootRedirectTarget) {
  ScopedRuntime scope;
  for (std::string fwd : {"", "https://elsewhere.example/"}) {
    scope.editSettings([&](Settings& s) { s.ForwardMainPageUrl = fwd; });
    http::Router router;
    registerRoutes(router);
    http::Request r;
    r.method = "GET";
    r.path = std::string(1, '/');
    r.target = r.path;
    http::ResponseWriter w;
    router.match(r).handler(w, r);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.header("Location"), fwd.empty() ? "/lnaddress" : fwd);
  }
}

// Paths no route takes are counted under one label, whatever the path, and
// the build is exported.
TEST(registerRoutes, UnmatchedRequestsAndBuildInfo) {
  ScopedRuntime scope;
  http::Router router;
  registerRoutes(router);
  // Reads one counter from the rendered metrics text. The space closing the series string puts the
  // number right behind the match, where stod stops at the line's end. A series not there yet
  // counts as 0.
  auto count = [](const std::string& code) {
    const std::string series = "harrowgap_http_requests_total{route=\"unmatched\",code=\"" + code + "\"} ";
    const std::string text = serverMetrics().registry.render();
    std::size_t at = text.find(series);
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + series.size()));
  };
  // The counters belong to the process and other tests may have raised them, so only the
  // differences are checked.
  const double before404 = count("404"), before405 = count("405"), before301 = count("301");
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"GET", "/nothing/here"}, {"GET", "/wp-login.php"}, {"POST", "/.well-known/lnurlp/a"}, {"GET", "//x"}};
  // Goes through serve, so the router's own answers are counted: the first two paths give 404, the
  // POST to a GET-only route 405 and "//x" a 301 to the clean path.
  for (const Case& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    r.target = c.path;
    http::ResponseWriter w;
    router.serve(w, r);
  }
  EXPECT_EQ(count("404") - before404, 2);
  EXPECT_EQ(count("405") - before405, 1);
  EXPECT_EQ(count("301") - before301, 1);
  const std::string text = serverMetrics().registry.render();
  // A requested path must not turn up as a label, or every unknown path would add a series.
  EXPECT_EQ(text.find("route=\"/nothing/here\""), std::string::npos);
  // The closing newline makes sure that the value is exactly 1 and not merely a number starting
  // with 1.
  EXPECT_NE(text.find("harrowgap_build_info{version=\"" + std::string(buildVersion()) + "\",commit=\"" +
                      std::string(buildCommit()) + "\"} 1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace hg
