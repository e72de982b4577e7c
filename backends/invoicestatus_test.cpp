// Reading invoice status answers: paid, the preimage and the settle time,
// from answers shaped as LND REST and LNbits write them.
#include "backends/invoicestatus.h"

#include <gtest/gtest.h>

namespace hg {
namespace {

// Each row feeds one body to the reader of its backend kind. An unpaid invoice or an unusable
// preimage leaves the field empty, while the reading itself still succeeds.
TEST(InvoiceStatus, PreimageAndSettleTimeByKind) {
  // Only the LNbits note carries the hash, and the note is not compared here, so its value does
  // not matter.
  const std::string hash(64, 'c');
  const std::string preimageHex = "0102030405060708091011121314151617181920212223242526272829303132";
  // The same 32 bytes as preimageHex: 64 hex digits there, 44 base64 characters with one of
  // padding here, since LND REST writes bytes fields in base64.
  const std::string preimageB64 = "AQIDBAUGBwgJEBESExQVFhcYGSAhIiMkJSYnKCkwMTI=";
  struct Case {
    const char* what;
    BackendParams backend;
    std::string body;
    bool paid;
    std::string preimage;
    std::optional<int64_t> settledAt;
  } cases[] = {
      {"lnd settled", LNDParams{}, R"({"settled":true,"r_preimage":")" + preimageB64 + R"(","settle_date":"1700000123"})",
       true, preimageHex, 1700000123},
      // LND knows the preimage of an open invoice: it is not handed on.
      {"lnd open", LNDParams{}, R"({"settled":false,"r_preimage":")" + preimageB64 + R"(","settle_date":"0"})", false,
       "", std::nullopt},
      {"lnd settled, no date", LNDParams{}, R"({"settled":"true","settle_date":"0"})", true, "", std::nullopt},
      {"lnd preimage not 32 bytes", LNDParams{}, R"({"settled":true,"r_preimage":"AQID"})", true, "", std::nullopt},
      {"lnd not json", LNDParams{}, "oops", false, "", std::nullopt},
      {"lnbits paid", LNBitsParams{}, R"({"paid":true,"preimage":")" + preimageHex + R"("})", true, preimageHex,
       std::nullopt},
      {"lnbits zeros", LNBitsParams{}, R"({"paid":true,"preimage":")" + std::string(64, '0') + R"("})", true, "",
       std::nullopt},
      {"lnbits null", LNBitsParams{}, R"({"paid":true,"preimage":null})", true, "", std::nullopt},
      {"lnbits unpaid", LNBitsParams{}, R"({"paid":false,"preimage":")" + preimageHex + R"("})", false, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httpc::Response answer;
    // Neither reader looks at the status; the body alone decides.
    answer.status = 200;
    answer.body = c.body;
    auto st = readInvoiceStatus(c.backend, hash, answer);
    // Holds for the "oops" row too: readLndStatus takes a body that is not JSON as not paid yet,
    // where readLnbitsStatus would fail.
    ASSERT_TRUE(st.has_value()) << st.error().text;
    EXPECT_EQ(st->paid, c.paid);
    EXPECT_EQ(st->preimage, c.preimage);
    EXPECT_EQ(st->settledAt, c.settledAt);
  }
}

}  // namespace
}  // namespace hg
