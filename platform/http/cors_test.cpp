/*
 * Checks the cross-origin layer by wrapping a real Router's dispatcher and running the resulting
 * Dispatch on requests and writers held in memory, without a server. A request goes through the
 * wrapped dispatcher, runHandler plays the steps of the Dispatch it gets, and the test reads
 * status, body and headers back from the ResponseWriter. The routed handlers write a known body or
 * set a flag, so a test can tell whether the router was reached.
 */
#include "platform/http/cors.h"

#include <gtest/gtest.h>

#include "platform/http/router.h"

namespace hg::http {
namespace {

// Runs a dispatch's handler as the server does: its before step first.
void runHandler(const Dispatch& d, ResponseWriter& w, const Request& r) {
  // before is a plain function pointer that is null by default, so a Dispatch without such a step
  // goes straight to its handler.
  if (d.before) d.before(w, r);
  d.handler(w, r);
}

TEST(Cors, Table) {
  Router router;
  router.handle("/x", [](ResponseWriter& w, const Request&) { w.write("routed"); });
  router.handle("/slow", [](ResponseWriter& w, const Request&) { w.write("slow"); }).mayBlock();
  Dispatcher d = cors::wrap(router.dispatcher());

  struct Case {
    std::string name, method, path;
    std::vector<Header> headers;
    int status;
    std::string body, vary, allowOrigin, allowMethods, allowHeaders;
  };
  // Expected on preflights, refused ones included. The whole string is compared, so the order of
  // the three names counts.
  const std::string pv = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
  // A refused preflight still gets 204, and the refusal shows only in the missing Allow headers.
  // An allowed one answers in the layer's own spelling but the request's order: "post" comes back
  // as "POST", and "content-type, X-REQUESTED-WITH,accept" as "Content-Type, X-Requested-With,
  // Accept". The PUT that is no preflight still runs its route and just lacks Allow-Origin.
  const std::vector<Case> cases = {
      {"preflight allowed", "OPTIONS", "/x",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "post"}},
       204, "", pv, "*", "POST", ""},
      {"preflight allowed headers any case, no route", "OPTIONS", "/nowhere",
       {{"Origin", "https://a"}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "content-type, X-REQUESTED-WITH,accept"}},
       204, "", pv, "*", "GET", "Content-Type, X-Requested-With, Accept"},
      {"preflight without origin", "OPTIONS", "/x", {{"Access-Control-Request-Method", "GET"}},
       204, "", pv, "", "", ""},
      {"preflight PUT", "OPTIONS", "/x", {{"Origin", "o"}, {"Access-Control-Request-Method", "PUT"}},
       204, "", pv, "", "", ""},
      {"preflight DELETE", "OPTIONS", "/x",
       {{"Origin", "o"}, {"Access-Control-Request-Method", "DELETE"}}, 204, "", pv, "", "", ""},
      {"preflight X-Pin", "OPTIONS", "/x",
       {{"Origin", "o"}, {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "Content-Type, X-Pin"}},
       204, "", pv, "", "", ""},
      {"OPTIONS without request method goes to router", "OPTIONS", "/x", {{"Origin", "o"}}, 200,
       "routed", "Origin", "", "", ""},
      {"simple GET with origin", "GET", "/x", {{"Origin", "o"}}, 200, "routed", "Origin", "*", "", ""},
      {"GET without origin", "GET", "/x", {}, 200, "routed", "Origin", "", "", ""},
      {"PUT with origin", "PUT", "/x", {{"Origin", "o"}}, 200, "routed", "Origin", "", "", ""},
      {"404 still decorated", "POST", "/none", {{"Origin", "o"}}, 404, "404 page not found\n",
       "Origin", "*", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.headers = c.headers;
    Dispatch disp = d(r);
    EXPECT_FALSE(disp.mayBlock);
    ResponseWriter w;
    runHandler(disp, w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.header("Vary"), c.vary);
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(w.header("Access-Control-Allow-Methods"), c.allowMethods);
    EXPECT_EQ(w.header("Access-Control-Allow-Headers"), c.allowHeaders);
    // header() returns "" for an absent header, which is how this line and the empty table columns
    // say that none is expected.
    EXPECT_EQ(w.header("Access-Control-Allow-Credentials"), "");
    EXPECT_EQ(w.header("Access-Control-Max-Age"), "");
  }
}

TEST(Cors, PreflightNeverBlocksButRoutesKeepTheirMark) {
  Router router;
  bool reached = false;
  router.handle("/slow", [&](ResponseWriter&, const Request&) { reached = true; }).mayBlock();
  Dispatcher d = cors::wrap(router.dispatcher());
  Request pre;
  pre.method = "OPTIONS";
  pre.path = "/slow";
  pre.headers = {{"Access-Control-Request-Method", "GET"}};
  Dispatch dp = d(pre);
  EXPECT_FALSE(dp.mayBlock);
  ResponseWriter w;
  runHandler(dp, w, pre);
  EXPECT_FALSE(reached);
  Request get;
  get.method = "GET";
  get.path = "/slow";
  // Only the mark is read here; the route's handler is not run for this request.
  EXPECT_TRUE(d(get).mayBlock);
}

}  // namespace
}  // namespace hg::http
