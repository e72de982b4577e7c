/*
 * Drives the account API through a router, from the request to the bytes of the answer, with a
 * fake invoice maker in place of a backend. SetUp changes the runtime and then registers the
 * routes; the helpers send requests and read envelopes. Expected PINs are computed with the
 * store's own functions from the current settings. The raw and has helpers look at the stored
 * record behind the API, which is how the tests show that refused requests leave it as it was.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include "api/response.h"
#include "app/routes.h"
#include "store/holding.h"
#include "store/store_testing.h"

namespace hg {
namespace {

class ApiTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    scope.edit([this](Runtime& rt) {
      rt.s.AllowAPI = true;
      rt.s.Domain = "example.com,other.org";
      rt.saveNameHooks.makeInvoice = [this](const Params& p, int64_t msat, const std::optional<std::string>& pin,
                                            const std::string&) -> Result<std::string> {
        // Counted before the kind is looked at, so failed attempts count too. Kind lnd yields a
        // text made of the amount and the PIN, which lets a test see both arguments; other kinds
        // fail.
        ++invoices;
        if (p.Kind != "lnd") return fail("missing backend params");
        return Sprintf("lnbc%dmsat-%s", msat, pin.value_or(""));
      };
    });
    // Comes after the settings edit because registration reads them: RoutesFollowSettings shows
    // the claim route missing from a router registered with AllowRegistration off.
    registerRoutes(router);
  }

  http::ResponseWriter call(const std::string& method, const std::string& path, const std::string& body = "",
                            std::vector<http::Header> headers = {}) {
    http::Request r;
    r.method = method;
    r.target = r.path = path;
    r.headers = std::move(headers);
    r.body = body;
    http::ResponseWriter w;
    router.serve(w, r);
    return w;
  }
  http::ResponseWriter withPin(const std::string& method, const std::string& path, const std::string& pin,
                               const std::string& body = "") {
    return call(method, path, body, {{"X-Pin", pin}});
  }
  // A body that is not JSON gives a null value, so the caller's comparison fails instead of an
  // empty result being dereferenced.
  static json::Value bodyOf(const http::ResponseWriter& w) {
    auto v = json::parse(w.body());
    return v ? *v : json::Value();
  }
  // Uses the API's own encoder, so it checks the message and the absent line feed; the exact bytes
  // of the envelope are pinned by EnvelopeBytes.
  static std::string errorBody(const std::string& message) {
    return encodeResponse(Response{false, message, nullptr});
  }
  // Claims as Alice but computes the PIN for alice, the name the record is kept under. The check
  // is EXPECT_EQ because gtest's ASSERT macros return no value and cannot be used in a function
  // that returns a string.
  std::string claimAlice() {
    auto w = call("POST", "/api/v1/claim", R"({"name":"Alice","domain":"example.com","kind":"lnd","host":"h"})");
    EXPECT_EQ(w.status(), 201) << w.body();
    return ComputePIN("alice", "example.com", runtime().s);
  }

  http::Router router;
  int invoices = 0;
};

// Compares with literals rather than through encodeResponse: a quote gets a backslash, angle
// brackets and the ampersand become unicode escapes, an error ends at the brace and a success in a
// line feed. An empty message and null data are still written.
TEST_F(ApiTest, EnvelopeBytes) {
  http::ResponseWriter e;
  sendError(e, 418, "bad %s", std::string("\"<&>\""));
  EXPECT_EQ(e.status(), 418);
  EXPECT_EQ(e.header("Content-Type"), "application/json");
  EXPECT_EQ(e.body(), R"({"ok":false,"message":"bad \"\u003c\u0026\u003e\"","data":null})");

  http::ResponseWriter ok;
  sendSuccess(ok, 200, "", nullptr);
  EXPECT_EQ(ok.body(), "{\"ok\":true,\"message\":\"\",\"data\":null}\n");
}

// Calls parseParams without the router. Text that is not JSON, or JSON that is not an object,
// gives an empty record, and the object cut off before its brace keeps nothing of bob. Member
// names match in other letter cases too.
TEST_F(ApiTest, ParseParamsNeverFails) {
  struct Case {
    const char* body;
    const char* name;
    const char* kind;
  } cases[] = {
      {"", "", ""},
      {"name=bob&kind=lnd", "", ""},
      {R"(["name","bob"])", "", ""},
      {"42", "", ""},
      {R"({"NAME":"bob","Kind":"lnd","extra":1})", "bob", "lnd"},
      {R"({"name":"bob","kind":5})", "bob", ""},  // a wrong-typed member stays empty
      {R"({"name":"bob")", "", ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.body = c.body;
    Params p = parseParams(r);
    EXPECT_EQ(p.Name, c.name) << c.body;
    EXPECT_EQ(p.Kind, c.kind) << c.body;
  }
}

// No record for alice is made here, so an accepted PIN shows as the store's not-found answer with
// 400 and a refused one as 401. The domain rows carry the right PIN and still get 400, since the
// domain is checked first. The last two rows show that letter case does not matter in the header's
// name or the address's name, while the row with upper shows that it does in the PIN.
TEST_F(ApiTest, AuthenticateUserRoutes) {
  const std::string pin = ComputePIN("alice", "example.com", runtime().s);
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path;
    std::vector<http::Header> headers;
    std::string body;
    int status;
    std::string message;  // "": the store's not-found text (the PIN was accepted)
  } cases[] = {
      {"/api/v1/users/alice@EXAMPLE.com", {{"X-Pin", pin}}, "", 400, "could not use domain: EXAMPLE.com"},
      {"/api/v1/users/alice@nowhere.net", {{"X-Pin", pin}}, "", 400, "could not use domain: nowhere.net"},
      {"/api/v1/users/alice@example.com", {}, "", 401, "error fetching user: wrong pin"},
      {"/api/v1/users/alice@example.com", {{"X-Pin", ""}}, "", 401, "error fetching user: wrong pin"},
      {"/api/v1/users/alice@example.com", {}, R"({"pin":"nope"})", 401, "error fetching user: wrong pin"},
      {"/api/v1/users/alice@example.com", {}, R"({"pin":")" + pin + "\"}", 401,
       "error fetching user: X-Pin header not provided"},
      {"/api/v1/users/alice@example.com", {{"X-Pin", upper}}, "", 401, "error fetching user: wrong pin"},
      {"/api/v1/users/alice@example.com", {{"X-Pin", pin + "0"}}, "", 401, "error fetching user: wrong pin"},
      {"/api/v1/users/alice@example.com", {{"x-pin", pin}}, "", 400, ""},
      {"/api/v1/users/ALICE@example.com", {{"X-PIN", pin}}, "", 400, ""},
  };
  for (const auto& c : cases) {
    auto w = call("GET", c.path, c.body, c.headers);
    EXPECT_EQ(w.status(), c.status) << c.path << " " << c.message;
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    const std::string want = c.message.empty() ? GetName(runtime(), "alice", "example.com").error().text : c.message;
    EXPECT_EQ(w.body(), errorBody(want)) << c.path;
  }
}

TEST_F(ApiTest, ClaimGetUpdateDelete) {
  auto claim = call("POST", "/api/v1/claim", R"({"name":"Alice","domain":"Example.com","kind":"lnd","host":"h/"})");
  ASSERT_EQ(claim.status(), 201) << claim.body();
  const std::string pin = ComputePIN("alice", "example.com", runtime().s);
  // The invoice text shows what the save passed to the hook: 1000 msat and the address's PIN. Name
  // and domain come back in lower case though the body had capitals.
  EXPECT_EQ(claim.body(), R"({"ok":true,"message":"claimed alice@example.com","data":{"name":"alice",)"
                          R"("domain":"example.com","pin":")" + pin + R"(","invoice":"lnbc1000msat-)" + pin +
                              "\"}}\n");

  auto got = withPin("GET", "/api/v1/users/ALICE@example.com", pin);
  ASSERT_EQ(got.status(), 200);
  json::Value g = bodyOf(got);
  EXPECT_EQ(g["message"], "ALICE@example.com found");
  EXPECT_EQ(g["data"]["pin"], pin);
  // The claim sent h/; the stored host has lost its final slash.
  EXPECT_EQ(g["data"]["host"], "h");
  EXPECT_EQ(g["data"]["kind"], "lnd");

  // Replacement, not a merge: "host" is gone; the PIN comes from the header.
  auto upd = withPin("PUT", "/api/v1/users/Alice@example.com", pin, R"({"kind":"forward","name":"ignored"})");
  ASSERT_EQ(upd.status(), 201) << upd.body();
  json::Value u = bodyOf(upd);
  EXPECT_EQ(u["message"], "updated alice@example.com parameters");
  EXPECT_EQ(u["data"]["kind"], "forward");
  EXPECT_EQ(u["data"]["host"], "");
  // The data takes the name as the path spelled it, while the message above has the saved
  // lower-case form; the body's name is used for neither.
  EXPECT_EQ(u["data"]["name"], "Alice");
  EXPECT_EQ(u["data"]["pin"], pin);
  EXPECT_EQ(raw("alice@example.com").find("ignored"), std::string::npos);

  auto del = withPin("DELETE", "/api/v1/users/Alice@example.com", pin);
  EXPECT_EQ(del.status(), 200);
  EXPECT_EQ(del.body(), "{\"ok\":true,\"message\":\"deleted Alice@example.com\",\"data\":null}\n");
  EXPECT_FALSE(has("alice@example.com"));

  // The deleted holder's PIN opens nothing any more; with the PIN that is
  // current for the free name, reading finds no record, deleting again
  // answers 200 and updating saves it anew.
  const std::pair<const char*, const char*> routes[] = {{"GET", ""}, {"DELETE", ""}, {"PUT", ""}, {"POST", "/pin"}};
  for (auto [method, tail] : routes) {
    auto w = withPin(method, std::string("/api/v1/users/alice@example.com") + tail, pin, R"({"kind":"forward"})");
    EXPECT_EQ(w.status(), 401) << method;
    EXPECT_EQ(w.body(), errorBody("error fetching user: wrong pin")) << method;
  }
  // The first deletion moved the name to generation 1. Deleting again below, with no record left,
  // does not move it further: the same PIN still works for the PUT after it.
  const std::string next = pinOfGeneration("alice@example.com", 1, runtime().s);
  auto gone = withPin("GET", "/api/v1/users/alice@example.com", next);
  EXPECT_EQ(gone.status(), 400);
  EXPECT_EQ(gone.body(), errorBody(GetName(runtime(), "alice", "example.com").error().text));
  EXPECT_EQ(withPin("DELETE", "/api/v1/users/alice@example.com", next).status(), 200);
  EXPECT_EQ(withPin("PUT", "/api/v1/users/alice@example.com", next, R"({"kind":"forward"})").status(), 201);
  EXPECT_TRUE(has("alice@example.com"));
}

// The PIN route: a new PIN in the envelope, the old one refused from then on
// by every route; the new one works; a name without record has none to change.
TEST_F(ApiTest, PinRouteIssuesANewPinAndRevokesTheOld) {
  const std::string old = claimAlice();
  auto w = withPin("POST", "/api/v1/users/Alice@example.com/pin", old);
  ASSERT_EQ(w.status(), 201) << w.body();
  const std::string fresh = pinOfGeneration("alice@example.com", 1, runtime().s);
  EXPECT_EQ(w.body(), R"({"ok":true,"message":"new pin for Alice@example.com","data":{"name":"alice",)"
                      R"("domain":"example.com","pin":")" +
                          fresh + "\"}}\n");

  // Taken after the rotation, so the comparison behind the loop covers the calls in the table,
  // none of which may change the record.
  const std::string before = raw("alice@example.com");
  struct Case {
    std::string method, path, pin;
    int status;
  } cases[] = {
      {"GET", "/api/v1/users/alice@example.com", old, 401},
      {"PUT", "/api/v1/users/alice@example.com", old, 401},
      {"DELETE", "/api/v1/users/alice@example.com", old, 401},
      {"POST", "/api/v1/users/alice@example.com/pin", old, 401},
      {"POST", "/api/v1/users/alice@example.com/pin", "", 401},
      {"GET", "/api/v1/users/alice@example.com", fresh, 200},
      {"POST", "/api/v1/users/nobody@example.com/pin", ComputePIN("nobody", "example.com", runtime().s), 400},
  };
  for (const auto& c : cases) {
    // An empty PIN sends no header at all. The row for nobody carries the PIN that is valid for a
    // name without a holder, so it passes the middleware and its 400 comes from RotatePIN finding
    // no record.
    auto r = c.pin.empty() ? call(c.method, c.path) : withPin(c.method, c.path, c.pin, R"({"kind":"forward"})");
    EXPECT_EQ(r.status(), c.status) << c.method << " " << c.path;
  }
  EXPECT_EQ(raw("alice@example.com"), before);
  EXPECT_EQ(bodyOf(withPin("GET", "/api/v1/users/alice@example.com", fresh))["data"]["pin"], fresh);

  // A claim with the old PIN in the body is refused too; with the new one it replaces.
  auto claim =
      call("POST", "/api/v1/claim", R"({"name":"alice","domain":"example.com","kind":"lnd","pin":")" + old + "\"}");
  EXPECT_EQ(claim.status(), 400);
  auto upd = withPin("PUT", "/api/v1/users/alice@example.com", fresh, R"({"kind":"lnd","host":"h2"})");
  ASSERT_EQ(upd.status(), 201) << upd.body();
  EXPECT_EQ(bodyOf(upd)["data"]["pin"], fresh);
  EXPECT_EQ(invoices, 2);  // the claim and the update: the refused claim asked no backend
}

// A claim that cannot be saved answers 400 and such an update 500; the claim also puts its own
// prefix before the text. The body that is not JSON is turned away for its empty domain. In the
// row with PIN other, the header passes the middleware, but the handler prefers the body's PIN,
// which the save refuses.
TEST_F(ApiTest, Refusals) {
  const std::string pin = claimAlice();
  const std::string before = raw("alice@example.com");
  struct Case {
    std::string method, path, pin, body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/api/v1/claim", "", R"({"name":"alice","domain":"example.com","kind":"lnd"})", 400,
       "could not register name: name already exists! must provide pin"},
      {"POST", "/api/v1/claim", "", R"({"name":"bob","domain":"example.com","kind":"eclair"})", 400,
       "could not register name: couldn't make an invoice with the given data: missing backend params"},
      {"POST", "/api/v1/claim", "", R"({"name":"bob","domain":"evil.net","kind":"forward"})", 400,
       "could not use domain: evil.net"},
      {"POST", "/api/v1/claim", "", "not json", 400, "could not use domain: "},
      {"PUT", "/api/v1/users/alice@example.com", pin, R"({"pin":"other","kind":"forward"})", 500,
       "name already exists! must provide pin"},
      {"PUT", "/api/v1/users/alice@example.com", pin, R"({"kind":"eclair"})", 500,
       "couldn't make an invoice with the given data: missing backend params"},
  };
  for (const auto& c : cases) {
    auto w = c.pin.empty() ? call(c.method, c.path, c.body) : withPin(c.method, c.path, c.pin, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body(), errorBody(c.message)) << c.body;
  }
  EXPECT_EQ(raw("alice@example.com"), before);
  EXPECT_FALSE(has("bob@example.com"));
  EXPECT_FALSE(has("bob@evil.net"));
}

// The claim sends no X-Pin header: the PIN in the body is what allows the replacement. The hook
// would fail for kind forward, so the 201 with an empty invoice also shows that it is not asked.
TEST_F(ApiTest, ClaimWithPinReplacesAndForwardHasNoInvoice) {
  const std::string pin = claimAlice();
  auto w = call("POST", "/api/v1/claim",
                R"({"name":"alice","domain":"example.com","kind":"forward","host":"https://x","pin":")" + pin + "\"}");
  ASSERT_EQ(w.status(), 201) << w.body();
  EXPECT_EQ(bodyOf(w)["data"]["invoice"], "");
  EXPECT_EQ(bodyOf(w)["data"]["pin"], pin);
}

// The fixture's router was filled while registration was on and keeps its routes, so the changed
// setting needs a router of its own. The missing claim route answers plain text, not the JSON
// envelope.
TEST_F(ApiTest, RoutesFollowSettings) {
  scope.editSettings([](Settings& s) { s.AllowRegistration = false; });
  http::Router noReg;
  registerRoutes(noReg);
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/api/v1/claim";
  http::ResponseWriter w;
  noReg.serve(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");

  auto unknown = call("GET", "/api/v1/nothing");
  EXPECT_EQ(unknown.status(), 404);
  // A known path with an unsupported method gives 405 and an empty body. No PIN is sent, yet the
  // answer is not 401, so the request does not reach the PIN check.
  auto method = call("PATCH", "/api/v1/users/a@example.com");
  EXPECT_EQ(method.status(), 405);
  EXPECT_EQ(method.body(), "");
}

}  // namespace
}  // namespace hg
