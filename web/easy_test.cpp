/*
 * Drives the easy API's handlers directly against a test store, without a server. A form is
 * encoded into a request body, its fields are parsed, the handler writes into a response, and the
 * tests compare both that response and what is stored afterwards. The invoice hook is replaced, so
 * no backend is contacted and the requests for invoices can be counted. The handlers fetch
 * runtime() on each call, so a setting edited between two calls applies to the second.
 */
#include "web/easy.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "store/store_testing.h"
#include "tests/support/store_double.h"

namespace hg {
namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// The predicate picks the bytes to escape: all but letters, digits and "-._~". Form syntax inside
// a value, such as '&', '=', '+' or '%', therefore arrives as data and cannot split or alter the
// pairs around it.
std::string urlEncode(std::string_view v) {
  return text::percentEscape(v, [](unsigned char c) {
    return !(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~');
  });
}

// Keeps the order and any repeated names, since a Form is a list and not a map. Even a pair with
// an empty name and value adds "=", so a non-empty out reliably means that a separator is due.
std::string encodeForm(const Form& f) {
  std::string out;
  for (auto& [k, v] : f) {
    if (!out.empty()) out += '&';
    out += urlEncode(k);
    out += '=';
    out += urlEncode(v);
  }
  return out;
}

// Leaves the fields unparsed, so a test can still replace the body; the request must go through
// parsed() before it reaches a handler.
http::Request post(const Form& f) {
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/api/easy/";
  r.headers = {{"Host", "example.com"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = encodeForm(f);
  return r;
}

// The request as a handler gets it from the server: its fields parsed once.
http::Request parsed(http::Request r) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(r.parseFields());
  return r;
}

class EasyTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base goes first: the runtime edited below is the one it prepares.
    StoreTest::SetUp();
    scope.edit([this](Runtime& rt) {
      rt.saveNameHooks.makeInvoice = [this](const Params& p, int64_t, const std::optional<std::string>& pin,
                                            const std::string&) -> Result<std::string> {
        // Counted before the kind is checked, so a refused request for an invoice counts as well.
        ++invoices;
        if (p.Kind != "lnd") return fail("missing backend params");
        return "lnbc10n1" + pin.value_or("");
      };
    });
  }
  http::ResponseWriter easy(const Form& f) {
    http::ResponseWriter w;
    handleEasy(w, parsed(post(f)));
    return w;
  }
  http::ResponseWriter list() {
    http::ResponseWriter w;
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/api/listUsers/";
    handleListUsers(w, r);
    return w;
  }
  // The newline belongs to the expected body: the handler writes it after the JSON. The comparison
  // is exact, so the order of the keys matters too.
  static std::string okBody(const std::string& pin) { return R"({"ok":true,"pin":")" + pin + "\"}\n"; }
  // The body must be the error text alone, with no newline added. The two headers keep a browser
  // from treating text that may echo input as HTML.
  static void expectPlainError(const http::ResponseWriter& w, const std::string& text) {
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), text);
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  }
  int invoices = 0;
};

// Follows one address through a first save, a refused second save, a change with the PIN, and then
// a different name whose backend fails.
TEST_F(EasyTest, SaveReplaceAndRefuse) {
  const Form first = {{"name", "Alice"}, {"domain", "example.com"}, {"kind", "lnd"}, {"host", "https://n/"},
                      {"key", "mac"}};
  // Computed for "alice" although the form says "Alice": the name is lower-cased before the PIN
  // and the key are derived from it.
  const std::string pin = ComputePIN("alice", "example.com", runtime().s);

  auto w = easy(first);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), okBody(pin));
  EXPECT_EQ(invoices, 1);
  auto rec = decodeParams(raw("alice@example.com"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Host, "https://n");
  EXPECT_EQ(rec->Key, "mac");
  EXPECT_EQ(rec->Name, "alice");

  // The very form that succeeded is refused the second time, because the record now exists and no
  // PIN came with it.
  expectPlainError(easy(first), "name already exists! must provide pin");

  Form again = first;
  again.push_back({"pin", pin});
  // Index 4 is the "key" pair of the first form; the PIN was appended behind it at index 5.
  // Reordering the first form would make this line change another field.
  again[4].second = "mac2";
  w = easy(again);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body(), okBody(pin));
  EXPECT_EQ(decodeParams(raw("alice@example.com"))->Key, "mac2");

  // The hook's own error must come through behind the save's prefix, and the record must not be
  // written when the invoice fails.
  expectPlainError(easy({{"name", "bob"}, {"domain", "example.com"}, {"kind", "eclair"}}),
                   "couldn't make an invoice with the given data: missing backend params");
  EXPECT_FALSE(has("bob@example.com"));
}

TEST_F(EasyTest, Rename) {
  ASSERT_EQ(easy({{"name", "old"}, {"domain", "example.com"}, {"kind", "forward"}, {"host", "https://f"}}).status(),
            201);
  // Kept as raw bytes, so the check after the refused rename notices a change to any part of the
  // record.
  const std::string before = raw("old@example.com");

  // Carries the PIN of the new name. Anyone can obtain that by registering a free name, so a
  // rename has to be proved with the PIN of the address being moved.
  auto bad = easy({{"name", "new"},
                   {"currentname", "old"},
                   {"domain", "example.com"},
                   {"kind", "forward"},
                   {"pin", ComputePIN("new", "example.com", runtime().s)}});
  EXPECT_EQ(bad.status(), 500);
  EXPECT_EQ(raw("old@example.com"), before);
  EXPECT_FALSE(has("new@example.com"));

  auto w = easy({{"name", "new"},
                 {"currentname", "old"},
                 {"domain", "example.com"},
                 {"kind", "forward"},
                 {"pin", ComputePIN("old", "example.com", runtime().s)}});
  EXPECT_EQ(w.status(), 201);
  // The PIN depends on the name, so the answer carries a different one from the PIN that was sent;
  // the old PIN does not belong to the new address.
  EXPECT_EQ(w.body(), okBody(ComputePIN("new", "example.com", runtime().s)));
  EXPECT_FALSE(has("old@example.com"));
  EXPECT_TRUE(has("new@example.com"));
  EXPECT_EQ(invoices, 0);  // forward: no backend asked
}

TEST_F(EasyTest, NoCurrentNameLeavesTheEmptyNameRecordAlone) {
  // A record of the empty name, stored before names were held to 1 to 64 characters.
  Params empty;
  empty.Domain = "example.com";
  empty.Kind = "forward";
  // Written straight to the store, because a save through the handler would refuse the empty name.
  ASSERT_TRUE(runtime().db->set(getID("", "example.com", runtime().s), encodeParams(empty)));
  ASSERT_TRUE(has("@example.com"));
  auto w = easy({{"name", "carol"}, {"domain", "example.com"}, {"kind", "forward"}});
  EXPECT_EQ(w.status(), 201) << w.body();
  // The save of "carol" must neither ask for this record's PIN nor remove it as though it were the
  // source of a rename.
  EXPECT_TRUE(has("@example.com"));
  EXPECT_TRUE(has("carol@example.com"));
}

// A GET without a body: the fields come from the query. The fields are read from rawQuery, so it
// is set along with target and path.
TEST_F(EasyTest, EmptyDomainAndQueryFields) {
  http::Request r;
  r.method = "GET";
  r.target = "/api/easy/?name=dan&kind=forward";
  r.path = "/api/easy/";
  r.rawQuery = "name=dan&kind=forward";
  http::ResponseWriter w;
  handleEasy(w, parsed(r));
  EXPECT_EQ(w.status(), 201);
  // A missing domain stays empty here, which gives the key "dan@" and a PIN for the empty domain.
  // The registration form differs: it fills in the served domain.
  EXPECT_TRUE(has("dan@"));
  EXPECT_EQ(w.body(), okBody(ComputePIN("dan", "", runtime().s)));
}

TEST_F(EasyTest, RegistrationDeactivated) {
  ASSERT_EQ(easy({{"name", "alice"}, {"domain", "example.com"}, {"kind", "forward"}}).status(), 201);
  // Switched off only after alice is stored, so the two calls below differ in whether the name
  // already exists.
  scope.editSettings([](Settings& s) { s.AllowRegistration = false; });
  expectPlainError(easy({{"name", "newbie"}, {"domain", "example.com"}, {"kind", "forward"}}),
                   "Registration has been deactivated by adminsitrator for this domain");
  EXPECT_FALSE(has("newbie@example.com"));
  // An existing address can still be changed with its PIN while registration is off.
  auto w = easy({{"name", "alice"},
                 {"domain", "example.com"},
                 {"kind", "forward"},
                 {"host", "https://h2"},
                 {"pin", ComputePIN("alice", "example.com", runtime().s)}});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(decodeParams(raw("alice@example.com"))->Host, "https://h2");
}

TEST_F(EasyTest, ArbitraryBytes) {
  const char kJunk[] = "\xff\x00%&=+<script>\xc3";
  // The length is passed because the second byte is NUL: built from the pointer alone, the string
  // would end after "\xff". The 1 taken off is the literal's own terminator.
  std::string junk(kJunk, sizeof kJunk - 1);
  Form f;
  for (const char* k : {"name", "currentname", "domain", "pin", "kind", "host", "key", "npub"}) f.push_back({k, junk});
  // The junk name is none a wallet can pay: refused before anything is stored.
  auto w = easy(f);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "invalid name: use 1 to 64 of a-z 0-9 - _ .");
  // Malformed pairs and escapes do not stop the form: the forward record is saved.
  http::Request raw = post({});
  // Set by hand, since encodeForm would escape the broken parts. Between the stray '%', the empty
  // pair and the bad escape "%zz" stand two good pairs, name=zz and kind=forward, and these must
  // still be found.
  raw.body = "%%%&&==x=%zz&name=zz&kind=forward&domain=\xff";
  http::ResponseWriter w2;
  handleEasy(w2, parsed(raw));
  EXPECT_EQ(w2.status(), 201);
  // Only the start is compared, so the test does not depend on the PIN that results from a domain
  // of one non-ASCII byte.
  EXPECT_TRUE(w2.body().starts_with("{\"ok\":true,\"pin\":\"")) << w2.body();
}

TEST_F(EasyTest, ListingOneDomain) {
  // An empty store is a success with an empty body, which is what sets it apart from a store that
  // cannot be read.
  auto empty = list();
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "");

  for (const char* n : {"carol", "alice", "bob"})
    ASSERT_EQ(easy({{"name", n}, {"domain", "example.com"}, {"kind", "forward"}}).status(), 201);
  ASSERT_EQ(easy({{"name", "eve"}, {"domain", "unserved.org"}, {"kind", "forward"}}).status(), 201);
  auto w = list();
  EXPECT_EQ(w.status(), 200);
  // Saved as carol, alice, bob, eve but listed in key order.
  EXPECT_EQ(w.body(), "alice@example.com\nbob@example.com\ncarol@example.com\neve@example.com\n");
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(EasyTest, ListingSeveralDomainsUsesStoredDomain) {
  scope.editSettings([](Settings& s) { s.Domain = "a.org,b.org"; });
  ASSERT_EQ(easy({{"name", "x"}, {"domain", "b.org"}, {"kind", "forward"}}).status(), 201);
  ASSERT_EQ(easy({{"name", "y"}, {"domain", "A.org"}, {"kind", "forward"}}).status(), 201);
  ASSERT_TRUE(store->set("z@", R"({"name":"z"})").has_value());
  EXPECT_EQ(list().body(), "x@b.org\ny@a.org\nz@a.org,b.org\n");
}

// A store whose every read fails, as PostgreSQL does while it is down.
class DownStore : public testing::StoreDouble {
 public:
  // Looks just like an empty store to a loop that tests valid() alone; the failure shows only in
  // status(), which a listing must check after the loop.
  struct FailedIteration : kv::Iterator {
    void seekToFirst() override {}
    bool valid() const override { return false; }
    void next() override {}
    std::string_view key() const override { return {}; }
    std::string_view value() const override { return {}; }
    Result<void> status() const override { return fail(kDown); }
  };
  static constexpr const char* kDown = "connection to server on socket failed: Connection refused";
  Result<std::string> get(std::string_view) override { return fail(kDown); }
  Result<void> set(std::string_view, std::string_view) override { return fail(kDown); }
  Result<void> del(std::string_view) override { return fail(kDown); }
  std::unique_ptr<kv::Iterator> iterate() override { return std::make_unique<FailedIteration>(); }
};

// A store that cannot be listed (down, or holding a record that does not
// decode) is an error, never an empty listing; the reason is logged.
TEST_F(EasyTest, ListingOfAnUnreadableStoreIsAnError) {
  // One good record is present, so an answer that lists part of the store would also fail the
  // test.
  ASSERT_EQ(easy({{"name", "alice"}, {"domain", "example.com"}, {"kind", "forward"}}).status(), 201);
  std::string lines;
  // The sink refers to the local string, so it is reset at the end of the test before that string
  // is gone.
  log.setSink([&](std::string_view line) { lines += line; });
  DownStore down;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string logged;
  };
  // The order matters: the second case points the runtime at the failing store and leaves it
  // there, so a case that needs the real store must come before it. The first expected text is
  // taken from decodeParams itself and so follows its wording.
  for (const auto& c :
       std::vector<Case>{{"undecodable record", [&] { ASSERT_TRUE(store->set("zz", "not json").has_value()); },
                          decodeParams("not json").error().text},
                         {"store down", [&] { scope.edit([&](Runtime& rt) { rt.db = &down; }); }, DownStore::kDown}}) {
    // Without this, a case could pass on the lines logged by the one before it.
    lines.clear();
    c.arrange();
    auto w = list();
    EXPECT_EQ(w.status(), 500) << c.what;
    EXPECT_EQ(w.body(), "Internal Server Error") << c.what;
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_NE(lines.find("listing users failed"), std::string::npos) << c.what << ": " << lines;
    EXPECT_NE(lines.find(c.logged), std::string::npos) << c.what << ": " << lines;
  }
  log.setSink(nullptr);
}

}  // namespace
}  // namespace hg
