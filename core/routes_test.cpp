/*
 * Checks which routes registerRoutes creates and where "/" leads. Each test changes the shared
 * settings first, then registers into a new router, because registration reads them, and finally
 * puts the defaults back. Requests are matched and handled in memory, without a socket.
 */
#include <gtest/gtest.h>

#include "core/routes.h"
#include "core/settings.h"

namespace hg {
namespace {

int statusOf(const http::Router& router, const std::string& method, const std::string& path) {
  http::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  http::Router::Match m = router.match(r);
  // 0 is no HTTP status, so it can stand for "matched, but may block" in the table without
  // clashing with a real answer.
  if (m.mayBlock || m.mayBlockWhen) return 0;  // a route that may block exists: its handler is not run here
  http::ResponseWriter w;
  m.handler(w, r);
  return w.status();
}

// Which routes exist under each combination of ALLOW_API and ALLOW_REGISTRATION.
TEST(registerRoutes, SettingsDecideWhichRoutesExist) {
  // 404 means no such route, 405 a known path with another method. A trailing slash counts:
  // "/api/easy" is not "/api/easy/".
  struct Case {
    bool api, reg;
    const char* method;
    const char* path;
    int want;  // 0: a blocking route answered
  } cases[] = {
      {true, true, "POST", "/.well-known/lnurlp/alice", 405},
      {true, true, "HEAD", "/.well-known/lnurlp/alice", 405},
      {true, true, "GET", "/.well-known/lnurlp/alice", 0},
      {true, true, "GET", "/lnaddress/", 404},
      {true, true, "GET", "/api/easy", 404},
      {true, true, "POST", "/api/easy/", 0},
      {true, true, "GET", "/api/listUsers/", 0},
      {true, true, "POST", "/api/v1/claim", 0},
      {true, true, "GET", "/api/v1/claim", 405},
      {true, false, "POST", "/api/v1/claim", 404},
      {true, false, "POST", "/api/v1/users/a@b", 405},
      {false, true, "POST", "/api/easy/", 404},
      {false, true, "GET", "/api/listUsers/", 404},
      {false, true, "GET", "/api/v1/users/a@b", 404},
      {false, true, "POST", "/grab", 0},
      {true, true, "GET", "/", 303},
      {true, true, "GET", "//x", 301},
  };
  for (const auto& c : cases) {
    s.AllowAPI = c.api;
    s.AllowRegistration = c.reg;
    // A router keeps what was registered, so reusing one would carry routes from one combination
    // of settings into the next.
    http::Router router;
    registerRoutes(router);
    EXPECT_EQ(statusOf(router, c.method, c.path), c.want) << c.method << " " << c.path << " api=" << c.api
                                                         << " reg=" << c.reg;
  }
  s = Settings{};
}

TEST(registerRoutes, RootRedirectTarget) {
  for (const char* fwd : {"", "https://elsewhere.example/"}) {
    s.ForwardMainPageUrl = fwd;
    http::Router router;
    registerRoutes(router);
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/";
    http::ResponseWriter w;
    router.match(r).handler(w, r);
    EXPECT_EQ(w.status(), 303);
    // *fwd is the first character, zero for the empty string, which selects the registration page.
    EXPECT_EQ(w.header("Location"), *fwd ? fwd : "/lnaddress");
  }
  s = Settings{};
}

}  // namespace
}  // namespace hg
