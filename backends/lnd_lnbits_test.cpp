// LND and LNbits invoice creation against the fake backends (real signed
// invoices), over plain HTTP, HTTPS and the SOCKS5 proxy.
#include <gtest/gtest.h>

#include <set>

#include "backends/fake_backends_testing.h"
#include "backends/makeinvoice.h"
#include "core/runtime.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

using namespace hg;
using J = nlohmann::json;

namespace {

const std::string kNode = HG_NODE_DIR;

// Encodes the 32 raw hash bytes, not their hex form, which is how LND's description_hash is
// expected in the request.
std::string b64h(const std::string& d) {
  auto h = crypto::sha256(d);
  return codec::base64Encode(h.data(), h.size());
}

using hg::testing::requestHeaders;

// Three helper processes serve the whole suite: a plain HTTP fake, an HTTPS fake on regtest and a
// SOCKS5 proxy. Invoices are checked by looking up the returned text in the fakes' own records
// through issued().
class LndLnbits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = hg::testing::tempDir();
    ASSERT_TRUE(hg::testing::makeSelfSignedCert(dir_, "a"));
    // "b" is never served; it is the certificate that must not match.
    ASSERT_TRUE(hg::testing::makeSelfSignedCert(dir_, "b"));
    fb_ = new hg::testing::FakeBackends;
    tlsFb_ = new hg::testing::FakeBackends;
    socks_ = new hg::testing::NodePeer;
    ASSERT_TRUE(fb_->start(kNode));
    // On regtest this fake's invoices start with "lnbcrt", which tells them from the plain fake's
    // "lnbc".
    ASSERT_TRUE(tlsFb_->start(kNode, {"--cert", dir_ + "/a.pem", "--key", dir_ + "/a.key", "--network", "regtest"}));
    ASSERT_TRUE(socks_->start(kNode + "/socks5.mjs"));
  }
  static void TearDownTestSuite() {
    delete fb_;
    delete tlsFb_;
    delete socks_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    // Only the plain fake is reset, as no test here sets a mode on tlsFb_ or reads its requests.
    ASSERT_TRUE(fb_->reset("lnd"));
    ASSERT_TRUE(fb_->reset("lnbits"));
  }
  // Created with each test's fixture object, so settings edited through it are meant for that test
  // alone.
  ScopedRuntime scope_;

  // The issued invoice record of the fake for a BOLT11 text.
  static J issued(const std::string& bolt11) {
    // Both fakes are searched, so a test need not say which one issued the text. No match gives a
    // null value, which callers detect with is_object().
    for (auto& i : fb_->invoices())
      if (i["bolt11"] == bolt11) return i;
    for (auto& i : tlsFb_->invoices())
      if (i["bolt11"] == bolt11) return i;
    return J();
  }

  static inline std::string dir_;
  static inline hg::testing::FakeBackends *fb_, *tlsFb_;
  static inline hg::testing::NodePeer* socks_;
};

const std::string kDesc = R"([["text/plain","Pay to a<b>&c"]])";

TEST_F(LndLnbits, LndRequestBodyAndHeaders) {
  // The private flag must be added after either form of the description, and left out when off. An
  // empty description still sends "memo":"".
  struct Case {
    bool hash, priv;
    std::string desc, body;
  } cases[] = {
      {true, false, kDesc, R"({"value_msat":2100,"description_hash":")" + b64h(kDesc) + R"("})"},
      {true, true, kDesc, R"({"value_msat":2100,"description_hash":")" + b64h(kDesc) + R"(","private":true})"},
      {false, false, "a<b", R"({"value_msat":2100,"memo":"a\u003cb"})"},
      {false, true, "", R"({"value_msat":2100,"memo":"","private":true})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fb_->reset("lnd"));
    scope_.editSettings([&](Settings& s) { s.LNDprivateOnly = c.priv; });
    // "AgEDbG5k" is the base64 of the bytes 02 01 03 6c 6e 64, so the header below must carry
    // "0201036c6e64".
    LNParams p{LNDParams{.Host = fb_->url("lnd"), .Macaroon = "AgEDbG5k"}, 2100, c.desc, c.hash, "label"};
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_TRUE(r) << r.error().text;
    // Looks at the invoice itself and not just the request: amount and description must have
    // survived into what the fake signed.
    J rec = issued(*r);
    ASSERT_TRUE(rec.is_object()) << *r;
    EXPECT_EQ(rec["msatoshi"], 2100);
    if (c.hash) {
      EXPECT_EQ(rec["description_hash"], crypto::sha256Hex(c.desc));
    } else {
      EXPECT_EQ(rec["description"], c.desc);
    }
    auto reqs = fb_->requests("lnd");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/v1/invoices");
    EXPECT_EQ(reqs[0]["body"], c.body);
    auto h = requestHeaders(reqs[0]);
    EXPECT_EQ(h["Grpc-Metadata-Macaroon"], "0201036c6e64");
    std::set<std::string> names;
    for (auto& [n, v] : h) names.insert(n);
    // The whole set is compared, so a header added by accident, such as Content-Type, fails the
    // test.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "Content-Length", "Grpc-Metadata-Macaroon"}));
  }
  // A macaroon that is not base64 goes as stored.
  ASSERT_TRUE(fb_->reset("lnd"));
  // Hex digits are all base64 characters too. This text has 14 of them, which is not a multiple of
  // four, so it does not decode and is sent unchanged.
  LNParams p{LNDParams{.Host = fb_->url("lnd"), .Macaroon = "0201036c6e6402"}, 1000, "x", false, "l"};
  ASSERT_TRUE(MakeInvoice(p, runtime().s));
  EXPECT_EQ(requestHeaders(fb_->requests("lnd")[0])["Grpc-Metadata-Macaroon"], "0201036c6e6402");
}

TEST_F(LndLnbits, LnbitsRequestBodyAndHeaders) {
  // 1500 msat becomes amount 1 and 999 becomes 0, as LNbits takes whole satoshis. The first case
  // has the private flag on, yet its body lacks "private", because that member goes only with a
  // memo.
  struct Case {
    int64_t msat;
    bool hash, priv;
    std::string desc, body;
  } cases[] = {
      {1500, true, true, kDesc, R"({"amount":1,"out":false,"unhashed_description":")" + codec::hexEncode(kDesc) + R"("})"},
      {999, false, false, "", R"({"amount":0,"out":false,"memo":"created by makeinvoice"})"},
      {2000, false, true, "a&b", R"({"amount":2,"out":false,"memo":"a\u0026b","private":true})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fb_->reset("lnbits"));
    scope_.editSettings([&](Settings& s) { s.LNDprivateOnly = c.priv; });
    LNParams p{LNBitsParams{.Host = fb_->url("lnbits"), .Key = "inkey"}, c.msat, c.desc, c.hash, "label"};
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_TRUE(r) << r.error().text;
    J rec = issued(*r);
    ASSERT_TRUE(rec.is_object());
    if (c.hash) {
      // LNbits got the description's bytes, not a hash, so this shows that the hash was made from
      // the right bytes.
      EXPECT_EQ(rec["description_hash"], crypto::sha256Hex(c.desc));
    }
    auto reqs = fb_->requests("lnbits");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/api/v1/payments");
    EXPECT_EQ(reqs[0]["body"], c.body);
    auto h = requestHeaders(reqs[0]);
    EXPECT_EQ(h["X-Api-Key"], "inkey");
    EXPECT_EQ(h["Content-Type"], "application/json");
    EXPECT_EQ(h.size(), 5u);  // Host, Accept, Content-Length and the two above
  }
}

TEST_F(LndLnbits, ErrorAnswersAndMissingInvoice) {
  // 1000 characters that start with "abc": the error must quote the first 300, and the distinct
  // start tells the head of the body from its tail.
  std::string big(1000, 'e');
  big.replace(0, 3, "abc");
  ASSERT_TRUE(fb_->mode("lnd", J({{"status", 500}, {"body", big}}).dump()));
  LNParams lnd{LNDParams{.Host = fb_->url("lnd"), .Macaroon = "m"}, 1000, "x", true, "l"};
  auto r = MakeInvoice(lnd, runtime().s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "call to lnd failed (500): " + big.substr(0, 300));

  ASSERT_TRUE(fb_->mode("lnbits", R"({"status":401,"body":"{\"detail\":\"bad key\"}"})"));
  LNParams lnbits{LNBitsParams{.Host = fb_->url("lnbits"), .Key = "k"}, 1000, "x", true, "l"};
  r = MakeInvoice(lnbits, runtime().s);
  ASSERT_FALSE(r);
  // A body under the limit is quoted whole.
  EXPECT_EQ(r.error().text, R"(call to lnbits failed (401): {"detail":"bad key"})");

  // This replaces the error modes set above; from here on both kinds answer well but without an
  // invoice.
  for (const char* kind : {"lnd", "lnbits"}) ASSERT_TRUE(fb_->mode(kind, R"({"noInvoice":true})"));
  r = MakeInvoice(lnd, runtime().s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "");
  r = MakeInvoice(lnbits, runtime().s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "");

  // For LND a good status with a body that is not JSON is the same as a missing invoice: success
  // with empty text.
  ASSERT_TRUE(fb_->mode("lnd", R"({"status":200,"body":"not json"})"));
  r = MakeInvoice(lnd, runtime().s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST_F(LndLnbits, LnbitsAnswerWithBolt11Only) {
  ASSERT_TRUE(fb_->mode("lnbits", R"({"bolt11Only":true})"));
  LNParams p{LNBitsParams{.Host = fb_->url("lnbits"), .Key = "k"}, 21000, kDesc, true, "l"};
  auto r = MakeInvoice(p, runtime().s);
  ASSERT_TRUE(r) << r.error().text;
  // 21000 msat / 100 = 210 units of "n". The invoice can only have come from "bolt11", as this
  // mode leaves "payment_request" out.
  EXPECT_TRUE(r->starts_with("lnbc210n1")) << *r;
  EXPECT_EQ(issued(*r)["description_hash"], crypto::sha256Hex(kDesc));
}

TEST_F(LndLnbits, HttpsBackendWithSelfSignedCertificate) {
  std::string pemA = hg::testing::readFile(dir_ + "/a.pem");
  std::string pemB = hg::testing::readFile(dir_ + "/b.pem");
  struct {
    std::string cert;
    bool ok;
  } cases[] = {{"", true}, {pemA, true}, {pemB, false}};
  // The server presents certificate "a". A call without a configured certificate and one with "a"
  // both succeed; with "b" configured the call must fail, for LND and LNbits alike.
  for (const auto& c : cases) {
    LNParams p{LNDParams{.Cert = c.cert, .Host = tlsFb_->url("lnd"), .Macaroon = "m"}, 5000, "x", true, "l"};
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_EQ(bool(r), c.ok) << (r ? *r : r.error().text);
    if (r) {
      // 5000 msat / 100 = 50 units of "n", on regtest.
      EXPECT_TRUE(r->starts_with("lnbcrt50n1")) << *r;
    }
    LNParams q{LNBitsParams{.Cert = c.cert, .Host = tlsFb_->url("lnbits"), .Key = "k"}, 5000, "x", false, "l"};
    EXPECT_EQ(bool(MakeInvoice(q, runtime().s)), c.ok);
  }
}

TEST_F(LndLnbits, OnionHostGoesThroughTheProxy) {
  // The proxy prints one JSON line at its start: "port" for SOCKS traffic and "control" for asking
  // what it saw.
  J ports = J::parse(socks_->line());
  scope_.editSettings(
      [&](Settings& s) { s.TorProxyURL = "socks5://127.0.0.1:" + std::to_string(ports["port"].get<int>()); });
  // The name does not exist, but the port is the plain fake's, so the proxy can lead the call
  // there.
  std::string host = "http://exampleonionaddress.onion:" + std::to_string(fb_->port("lnd"));
  LNParams onion{LNDParams{.Host = host, .Macaroon = "m"}, 3000, "x", true, "l"};
  auto r = MakeInvoice(onion, runtime().s);
  LNParams clear{LNDParams{.Host = fb_->url("lnd"), .Macaroon = "m"}, 3000, "x", true, "l"};
  auto c = MakeInvoice(clear, runtime().s);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(c) << c.error().text;
  // The invoice is in a fake's records, so the onion call did reach the backend and was not
  // answered by the proxy.
  EXPECT_TRUE(issued(*r).is_object());

  httpc::Request q;
  q.url = "http://127.0.0.1:" + std::to_string(ports["control"].get<int>()) + "/__requests";
  auto seen = httpc::perform(q);
  ASSERT_TRUE(seen);
  J list = J::parse(seen->body);
  ASSERT_EQ(list.size(), 1u);  // the clearnet call went directly
  // Address type 3 in SOCKS5 is a domain name: the proxy got the onion name itself to resolve, not
  // an IP address looked up locally.
  EXPECT_EQ(list[0]["atyp"], 3);
  EXPECT_EQ(list[0]["host"], "exampleonionaddress.onion");
}

TEST_F(LndLnbits, HostsThatAreNotHttpFailAsRequestErrors) {
  struct {
    std::string host;
    std::string inText;
  } cases[] = {
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"gopher://x", "unsupported protocol scheme \"gopher\""},
      {fb_->url("lnd") + "/\r\nX-Evil: 1", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    LNParams p{LNDParams{.Host = c.host, .Macaroon = "m"}, 1000, "x", true, "l"};
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_FALSE(r) << c.host;
    EXPECT_NE(r.error().text.find(c.inText), std::string::npos) << r.error().text;
    // LND adds no prefix of its own, so the text starts with the method and the quoted URL.
    EXPECT_TRUE(r.error().text.starts_with("Post \"")) << r.error().text;
    LNParams q{LNBitsParams{.Host = c.host, .Key = "k"}, 1000, "x", true, "l"};
    EXPECT_FALSE(MakeInvoice(q, runtime().s));
  }
  EXPECT_TRUE(fb_->requests("lnd").empty());
}

// A credential with a line break would add header lines of its own; the call
// fails unsent and the error text names the header, not the credential.
TEST_F(LndLnbits, CredentialsWithLineBreaksAreNotSent) {
  const std::string bad = "secret\r\nX-Injected: 1";
  struct {
    BackendParams b;
    std::string header;
  } cases[] = {
      {LNDParams{.Host = fb_->url("lnd"), .Macaroon = bad}, "Grpc-Metadata-Macaroon"},
      {LNBitsParams{.Host = fb_->url("lnbits"), .Key = bad}, "X-Api-Key"},
  };
  for (const auto& c : cases) {
    LNParams p{c.b, 1000, "x", true, "l"};
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_FALSE(r) << c.header;
    // Compared from the end, because the quoted URL before it holds a port that changes from run
    // to run.
    EXPECT_TRUE(r.error().text.ends_with("\": invalid header field value for \"" + c.header + "\"")) << r.error().text;
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos) << r.error().text;
  }
  // Both hosts are running fakes that would have logged a request, so empty logs show that the
  // calls stopped before sending.
  EXPECT_TRUE(fb_->requests("lnd").empty());
  EXPECT_TRUE(fb_->requests("lnbits").empty());
}

}  // namespace
