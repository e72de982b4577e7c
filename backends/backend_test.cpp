#include "backends/backend.h"

#include <gtest/gtest.h>

#include "backends/makeinvoice.h"
#include "core/settings.h"

using namespace hg;

namespace {

Params record(std::string kind, std::string host = "https://node:8080") {
  Params p;
  p.Kind = std::move(kind);
  p.Host = std::move(host);
  p.Key = "key";
  p.Pak = "pak";
  p.Waki = "waki";
  p.NodeId = "02ab";
  p.Rune = "rune";
  return p;
}

TEST(Backend, BackendForTakesExactKinds) {
  struct {
    const char* kind;
    bool some;
    std::size_t index;
  } cases[] = {
      {"lnd", true, 0}, {"sparko", true, 1}, {"commando", true, 2}, {"lnbits", true, 3}, {"lnpay", true, 4},
      {"eclair", true, 5}, {"LND", false, 0}, {"Lnd", false, 0}, {"forward", false, 0}, {"", false, 0},
  };
  for (const auto& c : cases) {
    auto b = backendFor(record(c.kind));
    ASSERT_EQ(b.has_value(), c.some) << c.kind;
    if (!b) continue;
    EXPECT_EQ(b->index(), c.index) << c.kind;
    EXPECT_EQ(backendKind(*b), c.kind);
    EXPECT_EQ(getCert(*b), "");
  }
  auto lnd = std::get<LNDParams>(*backendFor(record("lnd")));
  EXPECT_EQ(lnd.Host, "https://node:8080");
  EXPECT_EQ(lnd.Macaroon, "key");
  auto pay = std::get<LNPayParams>(*backendFor(record("lnpay")));
  EXPECT_EQ(pay.PublicAccessKey, "pak");
  EXPECT_EQ(pay.WalletInvoiceKey, "waki");
  auto cmd = std::get<CommandoParams>(*backendFor(record("commando", "1.2.3.4:9735")));
  EXPECT_EQ(cmd.Rune, "rune");
  EXPECT_EQ(cmd.NodeId, "02ab");
  EXPECT_EQ(cmd.Host, "1.2.3.4:9735");
  // Eclair never takes a password from the record, even with Key set.
  auto ecl = std::get<EclairParams>(*backendFor(record("eclair")));
  EXPECT_EQ(ecl.Password, "");
  EXPECT_EQ(ecl.Host, "https://node:8080");
}

TEST(Backend, IsTorIsASubstringTest) {
  struct {
    BackendParams b;
    bool tor;
  } cases[] = {
      {LNDParams{.Host = "https://abc.onion:8080"}, true},
      {LNBitsParams{.Host = "https://example.com/x.onion/"}, true},
      {SparkoParams{.Host = "http://abc.ONION"}, false},
      {CommandoParams{.Host = "abc.onion:9735"}, true},
      {EclairParams{.Host = "abc.onion"}, true},
      {LNDParams{.Host = "https://example.com"}, false},
      {LNPayParams{.PublicAccessKey = "x.onion", .WalletInvoiceKey = "y.onion"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTor(c.b), c.tor);
}

TEST(Backend, NewBackendClientSettings) {
  struct {
    BackendParams b;
    std::string proxySetting;
    std::string wantProxy;
    httpc::Tls tls;
  } cases[] = {
      {LNDParams{.Host = "https://abc.onion:8080"}, "socks5://127.0.0.1:9050", "socks5://127.0.0.1:9050", httpc::Tls::NoVerify},
      {LNDParams{.Host = "https://abc.onion:8080"}, "not a url", "", httpc::Tls::NoVerify},
      {LNDParams{.Host = "https://abc.onion:8080"}, "socks5://", "", httpc::Tls::NoVerify},
      {LNDParams{.Host = "https://example.com"}, "socks5://127.0.0.1:9050", "", httpc::Tls::NoVerify},
      {LNBitsParams{.Cert = "PEM", .Host = "https://x"}, "socks5://127.0.0.1:9050", "", httpc::Tls::CustomRoots},
      {LNPayParams{}, "socks5://127.0.0.1:9050", "", httpc::Tls::NoVerify},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.TorProxyURL = c.proxySetting;
    httpc::Request r = newBackendClient(c.b, settings);
    EXPECT_EQ(r.proxy, c.wantProxy) << c.proxySetting;
    EXPECT_EQ(r.tls, c.tls);
    EXPECT_EQ(r.caPem, getCert(c.b));
    EXPECT_EQ(r.timeout, std::chrono::seconds(10));
  }
}

TEST(Backend, MacaroonAndSparkoUrlRules) {
  EXPECT_EQ(lndMacaroonHeader("AgEDbG5k"), "0201036c6e64");
  EXPECT_EQ(lndMacaroonHeader("0201036c6e6402"), "0201036c6e6402");  // not base64 (length)
  EXPECT_EQ(lndMacaroonHeader("AgEDbG5k="), "AgEDbG5k=");            // bad padding: unchanged
  struct {
    const char* host;
    const char* url;
  } cases[] = {{"https://n:9737/rpc", "https://n:9737/rpc"},
               {"https://n:9737/", "https://n:9737/rpc"},
               {"https://n:9737", "https://n:9737/rpc"},
               {"https://n:9737/x//", "https://n:9737/x//rpc"}};
  for (const auto& c : cases) EXPECT_EQ(sparkoURL(c.host), c.url) << c.host;
}

TEST(Backend, MissingBackendParams) {
  LNParams p;
  p.Msatoshi = 1000;
  auto r = MakeInvoice(p, runtime().s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "missing backend params");
}

}  // namespace

namespace {

// A password in a backend's URL, or a key of the record, never comes back in
// an error: every backend's error passes through one redaction.
TEST(MakeInvoice, ErrorsCarryNoCredentials) {
  struct {
    BackendParams backend;
    std::string want;
  } cases[] = {
      {SparkoParams{.Host = "http://user:s3cretpw@127.0.0.1:1", .Key = "sparkoaccesskey"},
       "invoice call failed: unable to dial socket http://user:xxxxx@127.0.0.1:1/rpc:Post "
       "\"http://user:xxxxx@127.0.0.1:1/rpc\": Couldn't connect to server"},
      {EclairParams{.Host = "user:s3cretpw@127.0.0.1:1"},
       "error creating invoice on eclair: call to user:xxxxx@127.0.0.1:1 errored: Post "
       "\"http://user:xxxxx@127.0.0.1:1/createinvoice\": Couldn't connect to server"},
      {EclairParams{.Host = "http://user:s3cretpw@127.0.0.1:1"},
       "error creating invoice on eclair: call to http://user:xxxxx@127.0.0.1:1 errored: Post "
       "\"http://user:xxxxx@127.0.0.1:1/createinvoice\": Couldn't connect to server"},
      {LNDParams{.Host = "http://user:s3cretpw@127.0.0.1:1", .Macaroon = "0201abcd"},
       "Post \"http://user:xxxxx@127.0.0.1:1/v1/invoices\": Couldn't connect to server"},
      {LNBitsParams{.Host = "http://user:s3cretpw@127.0.0.1:1", .Key = "lnbitskey"},
       "Post \"http://user:xxxxx@127.0.0.1:1/api/v1/payments\": Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    LNParams p{c.backend, 1000, "d", false, "l"};
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
}

}  // namespace
