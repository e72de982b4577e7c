// The first LNURL-pay stage: domain rule, look-up failures, forward users,
// the answer's members and order, limits, metadata text and the server's
// Nostr identity.
#include "lnurl/lnurl.h"

#include <gtest/gtest.h>

#include "lnurl/testutil.h"
#include "platform/nostr/nip19.h"

namespace hg {
namespace {

using namespace lnurltest;

// Each test stores its users with put(), adjusts settings or identity through a TestRuntime, and
// then runs handleLNURL on a plain ResponseWriter, so no server or socket is involved. Most
// expectations are on the exact bytes of the answer, since a wallet hashes the metadata it was
// given and compares that with the invoice. Users and settings have to be in place before the
// request is served. The last test skips the handler and checks encodeMetadata() on the result of
// metaData() directly.
const char* kSeckey = "0000000000000000000000000000000000000000000000000000000000000003";
// The x-only public key that belongs to kSeckey: 32 bytes as 64 hex digits, without a parity byte,
// which is the form Nostr uses.
const char* kPubkey = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

http::ResponseWriter serve(const http::Request& r) {
  http::ResponseWriter w;
  handleLNURL(w, r);
  return w;
}

// GoogleTest builds a new fixture object for each test, so every test gets a TestRuntime of its
// own.
class PayRequest : public ::testing::Test {
 protected:
  TestRuntime runtime_;
};

TEST_F(PayRequest, FirstStageAnswerToTheByte) {
  put(user("alice", "lnd", "https://node"));
  for (std::string query : {"", "amount="}) {  // an empty amount is a first-stage request
    auto w = serve(get("alice", query));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");  // what sniffing would say, stated
    // Fixes the member order and the closing line feed as well as the values. The metadata is JSON
    // text carried inside a JSON string, hence the second layer of escaped quotes. With no Nostr
    // key set, no Nostr member follows commentAllowed.
    EXPECT_EQ(w.body(),
              "{\"status\":\"OK\",\"callback\":\"https://example.com/.well-known/lnurlp/alice\",\"tag\":\"payRequest\","
              "\"maxSendable\":1000000000,\"minSendable\":1000,"
              "\"metadata\":\"[[\\\"text/plain\\\",\\\"Pay to alice@example.com\\\"],[\\\"text/identifier\\\",\\\"alice@"
              "example.com\\\"]]\",\"commentAllowed\":2000}\n");
  }
}

// The host selects among the configured domains by its ending, with the port ignored:
// "pay.example.org" gives example.org, and "example.com.example.org" gives example.org although it
// also contains example.com. A single configured domain answers for whatever host was asked, while
// with several a host that matches none is an error.
TEST_F(PayRequest, DomainRule) {
  struct Case {
    std::string domains, host, want;  // want: the callback's domain, or the error body
  } cases[] = {
      {"example.com,example.org", "pay.example.org", "example.org"},
      {"example.com,example.org", "example.com:8080", "example.com"},
      {"example.com", "example.net", "example.com"},
      {"example.org,example.com", "example.com.example.org", "example.org"},
      {"example.com,example.org", "example.net", "{\"status\":\"ERROR\",\"reason\":\"incorrect domain\"}\n"},
  };
  // The user exists under both domains, so the look-up succeeds whichever one is chosen and an
  // error can only come from the domain rule.
  for (auto dom : {"example.com", "example.org"}) {
    Params p = user("alice", "lnd");
    p.Domain = dom;
    put(p);
  }
  for (auto& c : cases) {
    runtime_.editSettings([&](Settings& s) { s.Domain = c.domains; });
    auto w = serve(get("alice", "", c.host));
    if (c.want.front() == '{') {
      EXPECT_EQ(w.body(), c.want) << c.host;
    } else {
      EXPECT_NE(w.body().find("\"callback\":\"https://" + c.want + "/.well-known/lnurlp/alice\""), std::string::npos)
          << c.host << " " << w.body();
    }
  }
}

TEST_F(PayRequest, UnknownUserAndCaseOfThePath) {
  LogCapture logs;
  auto w = serve(get("bob"));
  // LNURL errors travel in the body, so even an unknown user is answered with status 200.
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"status\":\"ERROR\",\"reason\":\"failed to get name bob@example.com\"}\n");
  EXPECT_TRUE(logs.has("ERR failed to get name error="));
  EXPECT_TRUE(logs.has("domain=example.com name=bob"));

  // The look-up ignores case, but the callback and the metadata keep the spelling of the request
  // path, not that of the stored name.
  put(user("alice"));
  auto w2 = serve(get("Alice"));
  EXPECT_NE(w2.body().find("\"callback\":\"https://example.com/.well-known/lnurlp/Alice\""), std::string::npos);
  EXPECT_NE(w2.body().find("Pay to Alice@example.com"), std::string::npos);
  EXPECT_TRUE(logs.has("DBG got lnurl request domain=example.com username=Alice"));
}

TEST_F(PayRequest, ForwardRedirectsBothStages) {
  Params p = user("fwd", "forward", "https://elsewhere.example/.well-known/lnurlp/x?y=1");
  put(p);
  for (std::string query : {"", "amount=5000&comment=hi"}) {
    auto w = serve(get("fwd", query));
    EXPECT_EQ(w.status(), 303);
    // Location is the stored Host unchanged: its own "?y=1" stays, and the amount and comment of a
    // callback are not added to it.
    EXPECT_EQ(w.header("Location"), p.Host);
  }
}

// A limit counts only if the whole text is an integer that fits: "1.5", " 7" and the twenty-digit
// number fall back to the defaults 1000 and 1000000000, while "+20" is read as 20. What parses is
// announced as stored, including 0, -3 and a minimum above the maximum.
TEST_F(PayRequest, UserLimits) {
  struct Case {
    std::string min, max;
    long long wantMin, wantMax;
  } cases[] = {
      {"", "", 1000, 1000000000},   {"5000", "abc", 5000, 1000000000}, {"1.5", " 7", 1000, 1000000000},
      {"0", "-3", 0, -3},           {"+20", "99999999999999999999", 20, 1000000000},
      {"9000", "8000", 9000, 8000},
  };
  for (auto& c : cases) {
    Params p = user("lim");
    p.MinSendable = c.min;
    p.MaxSendable = c.max;
    put(p);
    auto body = serve(get("lim")).body();
    auto v = json::parse(body);
    ASSERT_TRUE(v.has_value()) << body;
    EXPECT_EQ((*v)["minSendable"].get<long long>(), c.wantMin) << c.min;
    EXPECT_EQ((*v)["maxSendable"].get<long long>(), c.wantMax) << c.max;
  }
}

// A picture goes into the first stage's metadata only for a user with an
// Npub when profiles are fetched; limits come along from the same record.
TEST_F(PayRequest, FirstStagePicture) {
  for (bool profile : {false, true}) {
    runtime_.editSettings([&](Settings& s) { s.GetNostrProfile = profile; });
    Params p = user("pic");
    p.Npub = "npub1x";
    // Only the data URI is set, so the entry is cut from its text: the five characters "data:" are
    // dropped and the rest is split at the comma into "image/png;base64" and "iVBO".
    p.Image.DataURI = "data:image/png;base64,iVBO";
    p.MinSendable = "5000";
    put(p);
    auto v = json::parse(serve(get("pic")).body());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["minSendable"].get<long long>(), 5000);
    EXPECT_EQ((*v)["metadata"].get<std::string>(),
              profile ? R"([["text/plain","Pay to pic@example.com"],["image/png;base64","iVBO"],)"
                        R"(["text/identifier","pic@example.com"]])"
                      : R"([["text/plain","Pay to pic@example.com"],["text/identifier","pic@example.com"]])");
  }
}

TEST_F(PayRequest, NostrIdentity) {
  auto nsec = nostr::encodeNsec(kSeckey);
  ASSERT_TRUE(nsec.has_value());
  const std::string nprofile =
      "nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpp4mhxue69uhhytnc9e3k7mgpz4mhxue69uhkg6nzv9ejuumpv3"
      "4kytnrdaksjlyr9p";
  // Any non-empty setting turns allowNostr on; the public key is filled in only when the setting
  // yields a usable secret key.
  struct Case {
    std::string setting;
    bool allows;
    std::string pubkey;
  } cases[] = {
      {"", false, ""},
      {kSeckey, true, kPubkey},
      {*nsec, true, kPubkey},
      {"not a key", true, ""},
      {std::string(64, '0'), true, ""},  // hex, but not a valid secret key
      {nprofile, true, ""},              // a pointer holds no key: zaps offered, no public key
  };
  put(user("alice"));
  for (auto& c : cases) {
    // The cases run on one runtime, so "not a key", coming right after a valid nsec, must leave
    // nostrPubkey empty and not show the previous key.
    runtime_.edit([&](Runtime& rt) { initNostrIdentity(rt, c.setting); });
    EXPECT_EQ(runtime().allowNostr, c.allows) << c.setting;
    EXPECT_EQ(runtime().nostrPubkey, c.pubkey) << c.setting;
    auto body = serve(get("alice")).body();
    // Members that do not apply are left out, not sent as false or as an empty string. Matching
    // from commentAllowed to the closing brace also shows that nothing else comes after them.
    std::string tail = c.allows ? ",\"allowsNostr\":true" : "";
    if (!c.pubkey.empty()) tail += ",\"nostrPubkey\":\"" + c.pubkey + "\"";
    EXPECT_TRUE(body.ends_with("\"commentAllowed\":2000" + tail + "}\n")) << body;
    EXPECT_EQ(body.find("reason"), std::string::npos);
    EXPECT_EQ(body.find("payerData"), std::string::npos);
  }
  runtime_.edit([&](Runtime& rt) { initNostrIdentity(rt, *nsec); });
  EXPECT_EQ(runtime().nostrPrivkeyHex, kSeckey);
}

TEST(Metadata, TextToTheByte) {
  TestRuntime scope;
  // Bytes take precedence over the data URI; 1, 2, 3 encode to "AQID". The next record has no
  // Bytes and falls back to its URI, and the third, having no comma after "data:", gives the
  // one-element entry ["text"].
  ImageRecord jpeg{"data:image/jpeg;base64,AQID", {1, 2, 3}, "jpeg"};
  ImageRecord uriOnly{"data:image/png;base64,iVBORw0KGgo=", {}, "png"};
  ImageRecord noComma{"data:text", {}, ""};
  struct Case {
    std::string name, npub;
    bool profile;
    ImageRecord image;
    std::string want;
  } cases[] = {
      {"alice", "", true, jpeg,
       R"([["text/plain","Pay to alice@example.com"],["text/identifier","alice@example.com"]])"},
      {"alice", "npub1x", false, jpeg,
       R"([["text/plain","Pay to alice@example.com"],["text/identifier","alice@example.com"]])"},
      {"alice", "npub1x", true, jpeg,
       R"([["text/plain","Pay to alice@example.com"],["image/jpeg;base64","AQID"],["text/identifier","alice@example.com"]])"},
      {"alice", "npub1x", true, uriOnly,
       R"([["text/plain","Pay to alice@example.com"],["image/png;base64","iVBORw0KGgo="],["text/identifier","alice@example.com"]])"},
      {"alice", "npub1x", true, noComma,
       R"([["text/plain","Pay to alice@example.com"],["text"],["text/identifier","alice@example.com"]])"},
      {"a<b>&\"c\xE2\x80\xA8", "", false, {},
       R"([["text/plain","Pay to a\u003cb\u003e\u0026\"c\u2028@example.com"],["text/identifier","a\u003cb\u003e\u0026\"c\u2028@example.com"]])"},
  };
  for (auto& c : cases) {
    scope.editSettings([&](Settings& s) { s.GetNostrProfile = c.profile; });
    Params p = lnurltest::user(c.name);
    p.Npub = c.npub;
    p.Image = c.image;
    EXPECT_EQ(encodeMetadata(metaData(p, runtime().s)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace hg
