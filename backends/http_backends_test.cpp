// Sparko, Eclair and LNPay invoice creation against the fake backends.
#include <gtest/gtest.h>

#include <future>

#include "backends/fake_backends_testing.h"
#include "backends/makeinvoice.h"
#include "core/runtime.h"
#include "platform/crypto/crypto.h"

using namespace hg;
using J = nlohmann::json;

namespace {

const std::string kNode = HG_NODE_DIR;
const std::string kDesc = R"([["text/plain","a<b>&c"]])";

using hg::testing::requestHeaders;

// The fakes are started once and shared by every test in the suite: fb_ over plain HTTP and tlsFb_
// over HTTPS with certificate "a". What a test leaves in them is undone by SetUp, which also
// points the system roots back at "a".
class HttpBackends : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = hg::testing::tempDir();
    ASSERT_TRUE(hg::testing::makeSelfSignedCert(dir_, "a"));
    // No server presents "b". It exists to be installed as the wrong root in SparkoFailures.
    ASSERT_TRUE(hg::testing::makeSelfSignedCert(dir_, "b"));
    fb_ = new hg::testing::FakeBackends;
    tlsFb_ = new hg::testing::FakeBackends;
    ASSERT_TRUE(fb_->start(kNode));
    ASSERT_TRUE(tlsFb_->start(kNode, {"--cert", dir_ + "/a.pem", "--key", dir_ + "/a.key"}));
  }
  static void TearDownTestSuite() {
    // The override names a file in dir_, so it is changed before the directory is removed.
    httpc::setSystemRootsFileForTesting("");
    delete fb_;
    delete tlsFb_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    // "lnd" and "lnbits" are not in this list; the address test, which also calls those two,
    // resets each kind itself.
    for (const char* k : {"sparko", "eclair", "lnpay"}) {
      ASSERT_TRUE(fb_->reset(k));
      ASSERT_TRUE(tlsFb_->reset(k));
    }
    // The Sparko fake's certificate stands in for the system's roots.
    httpc::setSystemRootsFileForTesting(dir_ + "/a.pem");
  }
  static inline std::string dir_;
  static inline hg::testing::FakeBackends *fb_, *tlsFb_;
};

// The flag selects the RPC method, and with it whether the last parameter is the description or
// its SHA-256 in hex. The three hosts end in nothing, "/" and "/rpc", and all must arrive at the
// path "/rpc".
TEST_F(HttpBackends, SparkoRequest) {
  struct Case {
    bool hash;
    std::string key, host, body;
  } cases[] = {
      {false, "secret", tlsFb_->url("sparko"),
       R"({"jsonrpc":"2.0","id":"0","method":"invoice","params":[2100,"dom/5f",")" + std::string(R"([[\"text/plain\",\"a<b>&c\"]])") + "\"]}\n"},
      {true, "", tlsFb_->url("sparko") + "/",
       R"({"jsonrpc":"2.0","id":"0","method":"invoicewithdescriptionhash","params":[2100,"dom/5f",")" + crypto::sha256Hex(kDesc) + "\"]}\n"},
      {true, "k", tlsFb_->url("sparko") + "/rpc",
       R"({"jsonrpc":"2.0","id":"0","method":"invoicewithdescriptionhash","params":[2100,"dom/5f",")" + crypto::sha256Hex(kDesc) + "\"]}\n"},
  };
  for (const auto& c : cases) {
    // The reset drops the previous case's request, so the count of one below belongs to this call
    // alone.
    ASSERT_TRUE(tlsFb_->reset("sparko"));
    LNParams p{SparkoParams{.Host = c.host, .Key = c.key}, 2100, kDesc, c.hash, "dom/5f"};
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_TRUE(r) << r.error().text;
    // In BOLT11 amounts "n" is a billionth of a bitcoin, or 100 msat: 2100 / 100 = 21, and the
    // last "1" is the separator.
    EXPECT_TRUE(r->starts_with("lnbc21n1")) << *r;
    auto reqs = tlsFb_->requests("sparko");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/rpc");
    EXPECT_EQ(reqs[0]["body"], c.body);
    auto h = requestHeaders(reqs[0]);
    // With an empty key the header is left out altogether, not sent with an empty value.
    EXPECT_EQ(h.count("X-Access"), c.key.empty() ? 0u : 1u);
    if (!c.key.empty()) {
      EXPECT_EQ(h["X-Access"], c.key);
    }
  }
}

// The steps share one fake, and each mode call sets the answer for the calls after it. The hang
// comes last because it costs the full timeout.
TEST_F(HttpBackends, SparkoFailures) {
  // Verification is on: a certificate outside the trusted roots fails.
  httpc::setSystemRootsFileForTesting(dir_ + "/b.pem");
  std::string url = tlsFb_->url("sparko") + "/rpc";
  LNParams p{SparkoParams{.Host = tlsFb_->url("sparko"), .Key = "k"}, 1000, "d", false, "l"};
  auto untrusted = MakeInvoice(p, runtime().s);
  ASSERT_FALSE(untrusted);
  // Only the start is compared, since the reason after it is the TLS layer's own wording.
  EXPECT_TRUE(untrusted.error().text.starts_with("invoice call failed: unable to dial socket " + url + ":Post \"" + url + "\": "))
      << untrusted.error().text;
  // Without this the calls below would fail on the certificate and never see the modes set for
  // them.
  httpc::setSystemRootsFileForTesting(dir_ + "/a.pem");

  ASSERT_TRUE(tlsFb_->mode("sparko", R"({"status":500,"body":"{\"message\":\"Unknown command\",\"code\":-32601}"})"));
  auto lightningd = MakeInvoice(p, runtime().s);
  ASSERT_FALSE(lightningd);
  // The member "message" is followed by "code" in brackets.
  EXPECT_EQ(lightningd.error().text, "invoice call failed: lightningd replied with error: Unknown command (-32601)");

  ASSERT_TRUE(tlsFb_->mode("sparko", R"({"status":401,"body":""})"));
  // An empty body holds no error object, so the text must not claim that lightningd replied.
  auto undecodable = MakeInvoice(p, runtime().s);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().text.starts_with("invoice call failed: ")) << undecodable.error().text;
  EXPECT_EQ(undecodable.error().text.find("lightningd replied"), std::string::npos);

  ASSERT_TRUE(tlsFb_->mode("sparko", R"({"noInvoice":true})"));
  // A good answer that lacks the invoice is a success with an empty string, which callers must
  // tell apart from an invoice.
  auto empty = MakeInvoice(p, runtime().s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // The 3-second limit, for both methods at once.
  ASSERT_TRUE(tlsFb_->mode("sparko", R"({"hang":true})"));
  LNParams hashed = p;
  hashed.UseDescriptionHash = true;
  // Running both calls at once keeps the wait near 3 seconds instead of 6. The lambdas hold p and
  // hashed by reference, which is fine as both results are collected before the test returns.
  auto a = std::async(std::launch::async, [&] { return MakeInvoice(p, runtime().s); });
  auto b = std::async(std::launch::async, [&] { return MakeInvoice(hashed, runtime().s); });
  auto ra = a.get(), rb = b.get();
  ASSERT_FALSE(ra);
  ASSERT_FALSE(rb);
  EXPECT_EQ(ra.error().text, "invoice call failed: call timed out after 3s");
  // The prefix is the RPC method's name, so it differs between the two calls.
  EXPECT_EQ(rb.error().text, "invoicewithdescriptionhash call failed: call timed out after 3s");
}

TEST_F(HttpBackends, EclairRequest) {
  std::string host = "127.0.0.1:" + std::to_string(fb_->port("eclair"));  // no scheme: plain HTTP
  for (bool hash : {false, true}) {
    ASSERT_TRUE(fb_->reset("eclair"));
    // Password is left unset, which is what the Authorization value below relies on.
    LNParams p{EclairParams{.Host = host}, 7000, kDesc, hash, "l"};
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_TRUE(r) << r.error().text;
    // 7000 msat / 100 = 70 units of "n".
    EXPECT_TRUE(r->starts_with("lnbc70n1")) << *r;
    auto reqs = fb_->requests("eclair");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/createinvoice");
    auto h = requestHeaders(reqs[0]);
    EXPECT_EQ(h["Accept"], "application/json");
    // "Og==" is the base64 of a single ":", an empty user name and an empty password.
    EXPECT_EQ(h["Authorization"], "Basic Og==");
    std::string ct = h["Content-Type"];
    ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
    // The text "multipart/form-data; boundary=" is 30 characters long, so the rest is the
    // boundary: 30 random bytes as 60 hex digits.
    std::string boundary = ct.substr(30);
    EXPECT_EQ(boundary.size(), 60u);
    // The boundary differs on each request, so the expected body has to be put together from the
    // one that was received.
    auto part = [&](const std::string& name, const std::string& value) {
      return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    std::string body = part("amountMsat", "7000") +
                       (hash ? part("descriptionHash", crypto::sha256Hex(kDesc)) : part("description", kDesc)) + "--" +
                       boundary + "--\r\n";
    EXPECT_EQ(reqs[0]["body"], body);
  }
}

TEST_F(HttpBackends, EclairErrors) {
  std::string host = fb_->url("eclair");
  LNParams p{EclairParams{.Host = host}, 1000, "d", false, "l"};
  // The cases cover an error object, bodies that are not JSON under a bad and a good status, valid
  // JSON that is not an object, and an "error" that is not a string. In the last one a body of 300
  // characters must be quoted with just its first 200.
  struct {
    std::string mode, text;
  } cases[] = {
      {R"({"status":400,"body":"{\"error\":\"e\"}"})", "error creating invoice on eclair: eclair said: e"},
      {R"({"status":500,"body":"oops"})", "error creating invoice on eclair: failed to decode json error response 'oops': "},
      {R"({"status":200,"body":"nope"})", "error creating invoice on eclair: failed to decode json good response 'nope': "},
      {R"({"status":400,"body":"[\"e\"]"})", "error creating invoice on eclair: failed to decode json error response '[\"e\"]': "},
      {R"({"status":400,"body":"{\"error\":5}"})", "error creating invoice on eclair: failed to decode json error response '{\"error\":5}': "},
      {R"({"status":502,"body":")" + std::string(300, 'x') + R"("})",
       "error creating invoice on eclair: failed to decode json error response '" + std::string(200, 'x') + "': "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fb_->mode("eclair", c.mode));
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_FALSE(r);
    // A prefix match, because for most cases the parser's or reader's detail follows the quoted
    // body.
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
  }
  // The status decides: under 200 the "error" member is not looked at, and the missing
  // "serialized" gives an empty success.
  ASSERT_TRUE(fb_->mode("eclair", R"({"status":200,"body":"{\"error\":\"x\"}"})"));
  auto missing = MakeInvoice(p, runtime().s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");

  // Nothing is expected to listen on port 1. The text quotes the host as configured and then the
  // full URL, which shows the scheme that was added.
  LNParams refused{EclairParams{.Host = "127.0.0.1:1"}, 1000, "d", false, "l"};
  auto r = MakeInvoice(refused, runtime().s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "error creating invoice on eclair: call to 127.0.0.1:1 errored: Post \"http://127.0.0.1:1/createinvoice\": "
            "Couldn't connect to server");
  // The line break is caught when the URL is checked, so the text speaks of creating the request
  // and not of a call that errored.
  LNParams bad{EclairParams{.Host = "http://x\r\n"}, 1000, "d", false, "l"};
  r = MakeInvoice(bad, runtime().s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("error creating invoice on eclair: error creating http request to ")) << r.error().text;
}

TEST_F(HttpBackends, LnpayRequestAndErrors) {
  // LNPay's address is a setting and not part of LNPayParams, so the test has to redirect it
  // through the runtime. The wallet key and "/invoice" are appended to this base.
  ScopedRuntime scope([&](Runtime& rt) { rt.s.LNPayBaseURL = fb_->url("lnpay") + "/v1/wallet/"; });
  // The memo is sent in both cases; the flag only decides whether description_hash is filled or
  // empty.
  struct {
    bool hash;
    std::string body;
  } cases[] = {
      {true, R"({"memo":"[[\"text/plain\",\"a\u003cb\u003e\u0026c\"]]","num_satoshis":1,"expiry":0,"passThru":null,"description_hash":")" +
                 crypto::sha256Hex(kDesc) + "\"}"},
      {false, R"({"memo":"[[\"text/plain\",\"a\u003cb\u003e\u0026c\"]]","num_satoshis":1,"expiry":0,"passThru":null,"description_hash":""})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fb_->reset("lnpay"));
    // 1999 msat is cut to 1 whole satoshi, hence "num_satoshis":1. The invoice is then for 1000
    // msat, and 1000 / 100 gives "lnbc10n1".
    LNParams p{LNPayParams{.PublicAccessKey = "pak_abc", .WalletInvoiceKey = "waki_def"}, 1999, kDesc, c.hash, "l"};
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->starts_with("lnbc10n1")) << *r;
    auto reqs = fb_->requests("lnpay");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/v1/wallet/waki_def/invoice");
    EXPECT_EQ(reqs[0]["body"], c.body);
    auto h = requestHeaders(reqs[0]);
    EXPECT_EQ(h["Content-Type"], "application/json");
    EXPECT_EQ(h["Accept"], "application/json");
    EXPECT_EQ(h["X-Api-Key"], "pak_abc");
  }

  LNParams p{LNPayParams{.PublicAccessKey = "pak_abc", .WalletInvoiceKey = "waki_def"}, 1000, "d", false, "l"};
  ASSERT_TRUE(fb_->mode("lnpay", R"({"status":404,"body":"{\"name\":\"Not Found Exception\",\"message\":\"The requested resource was not found.\",\"code\":0,\"status\":404}"})"));
  auto notFound = MakeInvoice(p, runtime().s);
  ASSERT_FALSE(notFound);
  // LNPay's "message" is what reaches the user; "name", "code" and "status" are dropped.
  EXPECT_EQ(notFound.error().text, "error creating invoice on lnpay: The requested resource was not found.");
  // A success status does not help a body that is not JSON: unlike a missing invoice, this is an
  // error.
  ASSERT_TRUE(fb_->mode("lnpay", R"({"status":201,"body":"<html>"})"));
  auto undecodable = MakeInvoice(p, runtime().s);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().text.starts_with("error creating invoice on lnpay: ")) << undecodable.error().text;

  // A transport failure names the URL, but never the wallet key in it.
  scope.editSettings([](Settings& s) { s.LNPayBaseURL = "http://127.0.0.1:1/v1/wallet/"; });
  LNParams secret{LNPayParams{.PublicAccessKey = "pak_abc", .WalletInvoiceKey = "waki_secretkey"}, 1000, "d", false, "l"};
  auto refused = MakeInvoice(secret, runtime().s);
  ASSERT_FALSE(refused);
  // The key is part of the URL's path, so the placeholder must take its place wherever the URL is
  // printed.
  EXPECT_EQ(refused.error().text,
            "error creating invoice on lnpay: Post \"http://127.0.0.1:1/v1/wallet/[wallet key]/invoice\": Couldn't connect to server");
}

// With BLOCK_PRIVATE_ADDRESSES on, no backend call reaches a loopback
// node; off (the default), the same calls succeed.
TEST_F(HttpBackends, BlockPrivateAddressesRefusesLoopbackBackends) {
  struct Case {
    std::string kind;
    BackendParams backend;
    std::string url;    // what the request is sent to
    // LND and LNbits add no text of their own, so theirs is empty.
    std::string error;  // the text before the quoted URL
  };
  const std::vector<Case> cases = {
      // Secrets are masked in error texts, so the macaroon must be nothing
      // that a URL with a random port can contain.
      {"lnd", LNDParams{.Host = fb_->url("lnd"), .Macaroon = "c0ffee"}, fb_->url("lnd") + "/v1/invoices", ""},
      {"lnbits", LNBitsParams{.Host = fb_->url("lnbits"), .Key = "inkey"}, fb_->url("lnbits") + "/api/v1/payments", ""},
      {"sparko", SparkoParams{.Host = fb_->url("sparko"), .Key = "k"}, fb_->url("sparko") + "/rpc",
       "invoice call failed: unable to dial socket " + fb_->url("sparko") + "/rpc:"},
      {"eclair", EclairParams{.Host = fb_->url("eclair")}, fb_->url("eclair") + "/createinvoice",
       "error creating invoice on eclair: call to " + fb_->url("eclair") + " errored: "},
  };
  // The second round matters as much as the first: the same calls succeeding with the setting off
  // shows that the setting caused the refusals.
  for (bool block : {true, false}) {
    ScopedRuntime scope([&](Runtime& rt) { rt.s.BlockPrivateAddresses = block; });
    for (const auto& c : cases) {
      SCOPED_TRACE(c.kind + (block ? " blocked" : " allowed"));
      // FakeBackends builds its control requests without these settings, so reset() and requests()
      // still reach loopback while blocking is on.
      ASSERT_TRUE(fb_->reset(c.kind));
      auto r = MakeInvoice(LNParams{c.backend, 1000, "d", false, "l"}, runtime().s);
      if (block) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error + "Post \"" + c.url + "\": destination address not allowed");
        // The error text alone could come after a connection; the empty log shows that no request
        // arrived.
        EXPECT_TRUE(fb_->requests(c.kind).empty());
      } else {
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(fb_->requests(c.kind).size(), 1u);
      }
    }
  }
}

}  // namespace
