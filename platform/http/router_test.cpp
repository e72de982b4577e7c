/*
 * Exercises route matching without a network: requests are built by hand, run through serve(),
 * match() or a dispatcher, and the resulting writer or match is inspected. The handlers write
 * their own name and the route variables into the body, so the body text tells which route ran and
 * how the path was split. One larger route table serves the table-driven test and the first
 * mayBlock test, while later tests register just the routes they need. Routers are built afresh
 * inside a test, so no registration carries over.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace hg::http {
namespace {

// The path is taken as already decoded, and the query goes in separately without its "?".
Request req(std::string method, std::string path, std::string rawQuery = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  return r;
}

// Variables come out in key order, not pattern order: "/users/{name}@{domain}" yields "domain=...
// name=...".
Handler tag(std::string name) {
  return [name](ResponseWriter& w, const Request& r) {
    std::string out = name;
    for (auto& [k, v] : r.vars) out += " " + k + "=" + v;
    w.write(out);
  };
}

// The application's route table shape.
struct Fixture {
  Router root;
  Fixture() {
    root.handle("/.well-known/lnurlp/{user}", tag("lnurl")).methods({"GET"}).mayBlock();
    root.handle("/lnaddress", tag("index"));
    // A whole-path pattern, so it does not catch everything below "/"; "/lnaddress/" still ends in
    // a 404.
    root.handle("/", tag("root"));
    root.handlePrefix("/static/", tag("static"));
    root.handle("/api/easy/", tag("easy")).mayBlock();
    // Reading a variable before calling next shows that variables are set by the time the
    // middleware runs. "/claim" has none, hence "auth() claim". The 404 and 405 rows under this
    // prefix expect no "auth" text, as the router's own answers bypass this layer.
    Router& api = root.subrouter("/api/v1", [](Handler next) -> Handler {
      return [next](ResponseWriter& w, const Request& r) {
        w.write("auth(" + r.var("name") + ") ");
        next(w, r);
      };
    });
    api.handle("/claim", tag("claim")).methods({"POST"});
    api.handle("/users/{name}@{domain}", tag("get")).methods({"GET"});
    // Same pattern as the GET route: a PUT must go on past that method mismatch to get here, and a
    // DELETE fails both and gets 405.
    api.handle("/users/{name}@{domain}", tag("put")).methods({"PUT"});
  }
};

TEST(Router, Table) {
  Fixture f;
  struct Case {
    std::string method, path, query;
    int status;
    std::string body;
    std::string location = "";
  };
  // HEAD is not served by a GET route. "/a//b/" is redirected although no route matches "/a/b/",
  // so cleaning does not depend on a match. In the long "@" row ending in "b", the last of
  // 1,048,576 "@" is the separator, leaving 1,048,575 for name.
  const std::vector<Case> cases = {
      {"GET", "/.well-known/lnurlp/alice", "", 200, "lnurl user=alice"},
      {"POST", "/.well-known/lnurlp/alice", "", 405, ""},
      {"HEAD", "/.well-known/lnurlp/alice", "", 405, ""},
      {"GET", "/.well-known/lnurlp/", "", 404, "404 page not found\n"},
      {"GET", "/.well-known/lnurlp/a/b", "", 404, "404 page not found\n"},
      {"GET", "/lnaddress", "", 200, "index"},
      {"POST", "/lnaddress", "", 200, "index"},
      {"GET", "/lnaddress/", "", 404, "404 page not found\n"},
      {"GET", "/", "", 200, "root"},
      {"GET", "/static/", "", 200, "static"},
      {"GET", "/static/x/y.css", "", 200, "static"},
      {"GET", "/static", "", 404, "404 page not found\n"},
      {"GET", "/api/easy/", "", 200, "easy"},
      {"GET", "/api/easy", "", 404, "404 page not found\n"},
      {"POST", "/api/v1/claim", "", 200, "auth() claim"},
      {"GET", "/api/v1/claim", "", 405, ""},
      {"GET", "/api/v1/users/bob@example.com", "", 200,
       "auth(bob) get domain=example.com name=bob"},
      {"PUT", "/api/v1/users/a@b@c.org", "", 200, "auth(a@b) put domain=c.org name=a@b"},
      {"DELETE", "/api/v1/users/bob@example.com", "", 405, ""},
      {"GET", "/api/v1/users/bob", "", 404, "404 page not found\n"},
      {"GET", "/api/v1/nothing", "", 404, "404 page not found\n"},
      {"GET", "//lnaddress", "x=1&y=2", 301, "", "/lnaddress?x=1&y=2"},
      {"GET", "/static/./a/../style.css", "", 301, "", "/static/style.css"},
      {"GET", "/a//b/", "", 301, "", "/a/b/"},
      {"GET", "/a/b c", "", 404, "404 page not found\n"},
      // A path as long as a request head may be, full of "@": matching stays
      // linear (a backtracking split would take hours and hold an io thread).
      {"GET", "/api/v1/users/" + std::string(1 << 20, '@') + "/x", "", 404, "404 page not found\n"},
      {"GET", "/api/v1/users/" + std::string(1 << 20, '@') + "b", "", 200,
       "auth(" + std::string((1 << 20) - 1, '@') + ") get domain=b name=" + std::string((1 << 20) - 1, '@')},
      {"GET", "/api/v1/users/a@/x", "", 404, "404 page not found\n"},
      {"GET", "/api/v1/users/@b", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // The path is cut to 80 characters so that a failure in a megabyte-long row stays readable.
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 80));
    ResponseWriter w;
    f.root.serve(w, req(c.method, c.path, c.query));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // Rows without a location expect "", so a stray redirect header fails them too.
    EXPECT_EQ(w.header("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, MatchReportsMayBlockAndVars) {
  Fixture f;
  auto m = f.root.match(req("GET", "/.well-known/lnurlp/carol"));
  EXPECT_TRUE(m.mayBlock);
  EXPECT_EQ(m.vars.at("user"), "carol");
  EXPECT_FALSE(f.root.match(req("GET", "/lnaddress")).mayBlock);
  // The router's own answers never block.
  EXPECT_FALSE(f.root.match(req("POST", "/.well-known/lnurlp/carol")).mayBlock);
}

// A per-request decision sees the route variables and the query; the
// router's own answers never ask it.
TEST(Router, MayBlockWhenDecidesPerRequest) {
  Router root;
  int asked = 0;
  root.handle("/p/{user}", [](ResponseWriter&, const Request&) {}).methods({"GET"}).mayBlockWhen(
      [&asked](const Request& r) {
        ++asked;
        // "amount=" counts as empty, so it does not make the request block.
        return r.var("user") == "slow" || !r.query("amount").empty();
      });
  // The dispatcher is used because match() only hands back the predicate; the decision needs the
  // variables stored in the request.
  Dispatcher d = root.dispatcher();
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    bool blocks;
  } cases[] = {
      {"GET", "/p/fast", "", false},         {"GET", "/p/slow", "", true},  {"GET", "/p/fast", "amount=1", true},
      {"GET", "/p/fast", "amount=", false},  {"POST", "/p/slow", "", false}, {"GET", "/p//slow", "", false},
  };
  for (const Case& c : cases) {
    Request r = req(c.method, c.path, c.query);
    EXPECT_EQ(d(r).mayBlock, c.blocks) << c.method << " " << c.path << "?" << c.query;
  }
  // Four of the six rows reach the route; the POST (405) and the doubled slash (301) do not.
  EXPECT_EQ(asked, 4);
}

// Asynchronous routes go through the layers meant for them; one under a
// sub-router whose only layer is synchronous fails rather than skip it.
TEST(Router, AsynchronousRoutesAndTheirLayers) {
  Router root;
  auto answer = [](std::string text) {
    // A coroutine lambda reads its captures through the closure object, so the handler must stay
    // alive until the coroutine ends.
    return [text](ResponseWriter& w, const Request& r) -> boost::asio::awaitable<void> {
      w.write(text + " " + r.var("id"));
      co_return;
    };
  };
  root.handleAsync("/a/{id}", answer("plain"));
  Router& layered = root.subrouter(
      "/v1", [](Handler h) { return h; },
      [](AsyncHandler h) -> AsyncHandler {
        return [h](ResponseWriter& w, const Request& r) -> boost::asio::awaitable<void> {
          w.setHeader("X-Layer", "async");
          co_await h(w, r);
        };
      });
  layered.handleAsync("/a/{id}", answer("layered"));
  Router& syncOnly = root.subrouter("/v2", [](Handler h) { return h; });
  syncOnly.handleAsync("/a/{id}", answer("unlayered"));
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* layer;
  } cases[] = {
      {"/a/1", 200, "plain 1", ""},
      {"/v1/a/2", 200, "layered 2", "async"},
      {"/v2/a/3", 500, "Internal Server Error\n", ""},
  };
  Dispatcher d = root.dispatcher();
  for (const Case& c : cases) {
    Request r = req("GET", c.path);
    // The failing row must yield no asynchronous handler at all, so its 500 comes from a plain
    // one.
    EXPECT_EQ(static_cast<bool>(d(r).async), c.status == 200) << c.path;
    ResponseWriter w;
    // The body is checked right after this call, so serve() must have run the coroutine to its end
    // by then.
    root.serve(w, req("GET", c.path));
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
    EXPECT_EQ(w.header("X-Layer"), c.layer) << c.path;
  }
}

TEST(Router, FirstRegisteredWins) {
  Router r;
  r.handle("/x/{a}", tag("first"));
  r.handle("/x/y", tag("second"));
  ResponseWriter w;
  // Both routes match; the literal one gets no preference over the variable.
  r.serve(w, req("GET", "/x/y"));
  EXPECT_EQ(w.body(), "first a=y");
}

TEST(Router, CleanPathKeepsTrailingSlashAndEscapesLocation) {
  EXPECT_EQ(cleanPath(""), "/");
  // ".." at the root is dropped and the last ".." removes "b". The input does not end in a slash,
  // so neither does the result, unlike the next case.
  EXPECT_EQ(cleanPath("/../a/./b/.."), "/a");
  EXPECT_EQ(cleanPath("/a/b/../"), "/a/");
  // "ü" is two UTF-8 bytes, escaped one by one; a bare "?" would start a query.
  EXPECT_EQ(escapePath("/a b/ü?"), "/a%20b/%C3%BC%3F");
}

}  // namespace
}  // namespace hg::http
