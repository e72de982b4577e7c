/*
 * Posts registration forms to the handler and checks three things: the status, the part of the
 * HTML page that matters, and the keys left in the store. Two helpers cut the refusal text and the
 * success data out of the page by searching for fixed markup, so they depend on how the page is
 * written. The settings are edited between calls to move one fixture through single-domain,
 * multi-domain and closed registration.
 */
#include "web/grab.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "platform/exec/await.h"
#include "store/holding.h"
#include "store/store_testing.h"

namespace hg {
namespace {

// These texts are written out again instead of shared with the handler, so a change of wording
// there has to be confirmed here.
const std::string kNoName = "Please enter the name you want before the @.";
const std::string kNoKind = "Please choose the type of your node's backend.";
const std::string kNoDomain = "Please choose one of the domains.";
const std::string kDeactivated =
    "New addresses cannot be registered here at the moment. An address that is already registered can still be "
    "changed with its secret PIN.";
const std::string kExists =
    "This name is already registered. To change its settings, untick \"This is a new Lightning Address\" and enter "
    "the secret PIN you got when you registered it.";

// Fixture whose invoice hook accepts kind "lnd" and fails for other kinds that ask for an invoice.
// The invoice ends in the PIN, so a page that shows it also proves which PIN reached the hook.
class GrabTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    scope.edit([](Runtime& rt) {
      rt.saveNameHooks.makeInvoice = [](const Params& p, int64_t, const std::optional<std::string>& pin,
                                        const std::string&) -> Result<std::string> {
        if (p.Kind != "lnd") return fail("missing backend params");
        return "lnbc10n1" + pin.value_or("");
      };
    });
  }
  // Runs one form through the handler. Body and query are separate arguments, so a test can place
  // the same field in both and see which one is taken.
  http::ResponseWriter grab(const std::string& body, const std::string& query = "",
                            const std::string& type = "application/x-www-form-urlencoded") {
    http::Request r;
    r.method = "POST";
    r.path = "/grab";
    r.rawQuery = query;
    r.target = query.empty() ? "/grab" : "/grab?" + query;
    r.headers = {{"Host", "example.com"}, {"Content-Type", type}};
    r.body = body;
    // Holds for the broken multipart bodies too: parsing them succeeds but leaves no fields, and
    // the handler then reports the missing name.
    EXPECT_TRUE(r.parseFields());  // as the server does before any handler
    http::ResponseWriter w;
    // Runs the coroutine to its end on this thread. The handler keeps references to w and r, so
    // both must outlive it, and the response is complete when this returns.
    exec::runToEnd(handleGrabAsync(w, r));
    return w;
  }
  // The keys of the stored records; with generations, PIN generations too.
  std::set<std::string> keys(bool generations = false) {
    // A set, so the comparison with the expected keys does not depend on the order of iteration.
    // Saves can leave PIN generations beside the records; they are left out unless asked for.
    std::set<std::string> out;
    auto it = store->iterate();
    for (it->seekToFirst(); it->valid(); it->next())
      if (generations || !isHoldingKey(it->key())) out.emplace(it->key());
    return out;
  }
  // The text of the refusal shown above the form, as HTML; "" for none.
  static std::string refusal(const std::string& body) {
    const std::string lead = "<p class=\"error\" role=\"alert\" v-pre>";
    std::size_t at = body.find(lead);
    // An empty result means that no refusal was shown, so a success page cannot be mistaken for an
    // error with some other text.
    if (at == std::string::npos) return "";
    at += lead.size();
    // Cutting at the first "</p>" is enough, because the refusal is escaped and cannot contain
    // that tag itself.
    return body.substr(at, body.find("</p>", at) - at);
  }
  // The success page's own data: the second record of "{...site, ...page}".
  static std::string pageData(const std::string& body) {
    // The page merges two objects on one line. For "{...{a}, ...{b}}" the search finds "}, ...{";
    // six characters on stands the brace that opens the second object, and leaving off the line's
    // last character drops the outer brace, which gives "{b}".
    const std::string lead = "const initial = {...";
    std::size_t at = body.find(lead);
    if (at == std::string::npos) return "";
    std::string line = body.substr(at, body.find('\n', at) - at);
    std::size_t page = line.find("}, ...{");
    return page == std::string::npos ? "" : line.substr(page + 6, line.size() - page - 7);
  }
};

std::string pinOf(const char* name, const char* domain) { return ComputePIN(name, domain, runtime().s); }
// The cast matters: toupper is undefined for a negative char other than EOF.
std::string upper(std::string t) {
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// Each row starts from an emptied store and gives the settings, the form, and the expected status,
// text and keys. Among the finer points, "example.com," counts as several domains because of its
// comma, and a PIN in capitals is not accepted.
TEST_F(GrabTest, Cases) {
  const std::string alice = pinOf("alice", "example.com");
  struct Case {
    const char* what;
    std::string domainSetting;
    bool allow;
    bool aliceExists;  // alice@example.com registered (forward) first
    std::string body, query;
    int status;
    // For status 200 this is the JSON of the success page, with its keys in the order the handler
    // sets them; otherwise it is the message before escaping.
    std::string want;  // error body, or the success page data
    std::set<std::string> keys;
  } cases[] = {
      {"no name", "example.com", true, false, "kind=lnd", "", 500, kNoName, {}},
      {"no kind", "example.com", true, false, "name=alice", "", 500, kNoKind, {}},
      {"several domains, none chosen", "a.org,b.org", true, false, "name=alice&kind=forward", "", 500, kNoDomain, {}},
      {"one domain and a stray comma", "example.com,", true, false, "name=alice&kind=forward", "", 500, kNoDomain, {}},
      {"a domain that is not served is taken", "example.com", true, false, "name=alice&kind=forward&domain=other.org",
       "", 200,
       R"({"pin":")" + pinOf("alice", "other.org") + R"(","invoice":"","name":"alice","actual_domain":"other.org"})",
       {"alice@other.org"}},
      {"name stored lower-cased, shown as typed", "example.com", true, false, "name=AlIce&kind=lnd&host=h&key=k", "",
       200, R"({"pin":")" + alice + R"(","invoice":"lnbc10n1)" + alice + R"(","name":"AlIce","actual_domain":"example.com"})",
       {"alice@example.com"}},
      {"existing name without its PIN", "example.com", true, true, "name=alice&kind=forward", "", 500, kExists,
       {"alice@example.com"}},
      {"existing name with its PIN in capitals", "example.com", true, true,
       "name=alice&kind=forward&pin=" + upper(alice), "", 500, kExists,
       {"alice@example.com"}},
      {"existing name with its PIN", "example.com", true, true, "name=alice&kind=forward&pin=" + alice, "", 200,
       R"({"pin":")" + alice + R"(","invoice":"","name":"alice","actual_domain":"example.com"})", {"alice@example.com"}},
      {"registration off: new name", "example.com", false, false, "name=bob&kind=forward", "", 500, kDeactivated, {}},
      {"registration off: existing name with its PIN", "example.com", false, true,
       "name=alice&kind=forward&pin=" + alice, "", 200,
       R"({"pin":")" + alice + R"(","invoice":"","name":"alice","actual_domain":"example.com"})", {"alice@example.com"}},
      {"backend without a test invoice", "example.com", true, false, "name=bob&kind=eclair&host=h", "", 500,
       "Your node did not make the test invoice, so nothing was saved. Check the host and the key, and that the "
       "node can be reached from the internet. (The node said: missing backend params)",
       {}},
      {"first of repeated fields, body before query", "example.com", true, false,
       "name=first&name=second&kind=forward", "name=query", 200,
       R"({"pin":")" + pinOf("first", "example.com") + R"(","invoice":"","name":"first","actual_domain":"example.com"})",
       {"first@example.com"}},
      {"query when the body lacks the field", "example.com", true, false, "", "name=q&kind=forward", 200,
       R"({"pin":")" + pinOf("q", "example.com") + R"(","invoice":"","name":"q","actual_domain":"example.com"})",
       {"q@example.com"}},
      {"body above the form limit", "example.com", true, false,
       "name=big&kind=forward&host=" + std::string(kMaxGrabBody, 'h'), "", 413, "413 Request Entity Too Large", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // PIN generations are deleted as well, so nothing from an earlier row can influence the PINs
    // of this one. The loop runs over a copy of the keys, so deleting does not disturb it.
    for (const std::string& k : keys(true)) ASSERT_TRUE(store->del(k).has_value());
    // Back to open registration on one domain first: alice has to be registered below even when
    // the row itself has registration off.
    scope.editSettings([](Settings& s) {
      s.Domain = "example.com";
      s.AllowRegistration = true;
    });
    if (c.aliceExists) {
      ASSERT_EQ(grab("name=alice&kind=forward").status(), 200);
    }
    // Applied only now, so that the row's settings meet a record made under the open ones.
    scope.editSettings([&](Settings& s) {
      s.Domain = c.domainSetting;
      s.AllowRegistration = c.allow;
    });
    auto w = grab(c.body, c.query);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.header("Content-Type"), "text/html");
      EXPECT_EQ(pageData(w.body()), c.want);
    } else if (c.status == 413) {
      // Not a page but plain text, so it is compared whole. The host alone is 65536 bytes, exactly
      // the limit, and the 27 bytes in front of it push the body over.
      EXPECT_EQ(w.body(), c.want);
    } else {
      EXPECT_EQ(w.header("Content-Type"), "text/html");
      // Several messages contain quotation marks, which the page shows escaped, so the expected
      // text is escaped the same way.
      EXPECT_EQ(refusal(w.body()), http::htmlEscape(c.want));
    }
    // Checked for failures too: a refused form must leave the store as it was, with alice still
    // there if she was registered first and no new key.
    EXPECT_EQ(keys(), c.keys);
  }
}

// What reaches the record: the backend fields as sent, and a flag only for "on".
TEST_F(GrabTest, RecordFromTheForm) {
  // The name is new, so the wrong PIN in this form does not stop the save.
  auto w = grab("name=carol&kind=lnd&host=https%3A%2F%2Fnode%2F%2F&key=mac&pak=p&waki=wk&nodeid=n&rune=r&npub=np"
                "&notifyzaps=on&notifycomments=true&notifynonzaps=ON&pin=ignored");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto rec = decodeParams(raw("carol@example.com"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Kind, "lnd");
  EXPECT_EQ(rec->Host, "https://node");
  EXPECT_EQ(rec->Key, "mac");
  EXPECT_EQ(rec->Pak, "p");
  EXPECT_EQ(rec->Waki, "wk");
  EXPECT_EQ(rec->NodeId, "n");
  EXPECT_EQ(rec->Rune, "r");
  EXPECT_EQ(rec->Npub, "np");
  EXPECT_TRUE(rec->NotifyZaps);
  // Sent as "true", and the next one as "ON"; neither is exactly "on".
  EXPECT_FALSE(rec->NotifyZapComment);
  EXPECT_FALSE(rec->NotifyNonZap);
  // The PIN that was posted must not end up in the record.
  EXPECT_EQ(rec->Pin, "");
}

// A refused form comes back with what was typed, except the secrets.
TEST_F(GrabTest, RefusedFormKeepsTypedFieldsButNoSecrets) {
  const std::string alice = pinOf("alice", "example.com");
  ASSERT_EQ(grab("name=alice&kind=forward").status(), 200);
  // A second domain is served from here on, so that the page offers a choice and the test can see
  // which option is selected.
  scope.editSettings([](Settings& s) { s.Domain = "a.org,example.com"; });
  // The PIN in capitals makes the save fail, since alice exists. The npub decodes to a quote, a
  // tag and "{{", which would break out of the attribute if it were not escaped.
  auto w = grab("name=alice&domain=example.com&kind=commando&host=10.0.0.1%3A9735&nodeid=02ab&npub=%22%3E%3Cb%3E%7B%7B"
                "&key=KEYSECRET&rune=RUNESECRET&pak=PAKSECRET&waki=WAKISECRET&notifyzaps=on&pin=" +
                upper(alice));
  ASSERT_EQ(w.status(), 500);
  const std::string& body = w.body();
  EXPECT_EQ(refusal(body), http::htmlEscape(kExists));
  struct Kept {
    const char* what;
    std::string markup;
    // False means that the text must appear nowhere on the page.
    bool present;
  } kept[] = {
      {"name", R"(name="name" value="alice")", true},
      {"domain chosen", R"(<option value="example.com" selected>)", true},
      {"kind chosen", R"(<option value="commando" selected>)", true},
      {"host", R"(value="10.0.0.1:9735")", true},
      {"node id", R"(value="02ab")", true},
      {"npub, escaped", R"(value="&#34;&gt;&lt;b&gt;{{")", true},
      {"npub as markup", R"("><b>)", false},
      {"box that was ticked", R"(name="notifyzaps" checked)", true},
      {"box that was not", R"(name="notifynonzaps" checked)", false},
      {"changing, not new", R"("typedKind":"commando","typedNew":"false")", true},
      {"key", "KEYSECRET", false},
      {"rune", "RUNESECRET", false},
      {"pak", "PAKSECRET", false},
      {"waki", "WAKISECRET", false},
      {"pin", upper(alice), false},
  };
  // The whole page is searched, so a secret is noticed even outside its own input field, for
  // instance in the script data.
  for (const Kept& k : kept) EXPECT_EQ(body.find(k.markup) != std::string::npos, k.present) << k.what;
}

// Multipart forms: a whole one is read; a broken one holds no fields at all.
TEST_F(GrabTest, MultipartBodies) {
  // The body is sound in all but the second row; the other failing rows keep it and break only the
  // boundary in the Content-Type header.
  const std::string type = "multipart/form-data; boundary=XyZ";
  // Name and kind in separate parts: if a broken body were read as far as possible, both would be
  // found and dave would be saved.
  const std::string part1 = "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\ndave\r\n";
  const std::string part2 = "--XyZ\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nforward\r\n";
  struct Case {
    const char* what;
    std::string type, body;
    int status;
  } cases[] = {
      {"whole", type, part1 + part2 + "--XyZ--\r\n", 200},
      {"no closing delimiter", type, part1 + part2, 500},
      {"boundary not in the body", "multipart/form-data; boundary=other", part1 + part2 + "--XyZ--\r\n", 500},
      {"no boundary", "multipart/form-data", part1 + part2 + "--XyZ--\r\n", 500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = grab(c.body, "", c.type);
    EXPECT_EQ(w.status(), c.status);
    // Stored exactly when the answer was a success.
    EXPECT_EQ(has("dave@example.com"), c.status == 200);
    if (c.status == 200) {
      // Removed again, so that a later row cannot find a record left over from this one.
      ASSERT_TRUE(store->del("dave@example.com").has_value());
    } else {
      // With no fields at all, the name is the first one missed. Being asked for the kind instead
      // would show that part of the broken body had been read.
      EXPECT_EQ(refusal(w.body()), http::htmlEscape(kNoName));
    }
  }
}

}  // namespace
}  // namespace hg
