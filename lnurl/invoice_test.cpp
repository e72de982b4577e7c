// The callback stage in memory: amount and comment rules, payer data, the
// error record and the success answer to the byte, and when the watcher starts.
#include "lnurl/invoice.h"

#include <gtest/gtest.h>

#include "lnurl/lnurl.h"
#include "lnurl/testutil.h"
#include "platform/exec/await.h"

namespace hg {
namespace {

using namespace lnurltest;

std::string errorAnswer(const std::string& reason) { return "{\"status\":\"ERROR\",\"reason\":\"" + reason + "\"}\n"; }
const std::string kBounds = errorAnswer("Amount out of bounds (min: 1 sat, max: 1000000 sat).");

struct Served {
  http::ResponseWriter w;
  std::size_t watchers;
};

Served call(const std::string& user, const std::string& query) {
  Served out;
  handleLNURL(out.w, get(user, query));
  out.watchers = out.w.takeAfterWrite().size();
  return out;
}

using Callback = NoBackendUserTest;

TEST_F(Callback, Amounts) {
  const std::string notInt = "{\"status\":\"ERROR\",\"reason\":\"amount is not integer\"}\n";
  const std::string noInvoice = errorAnswer("Couldn't create invoice.");
  struct Case {
    std::string amount, want;
  } cases[] = {
      {"999", kBounds},          {"-5", kBounds},          {"1000000001", kBounds},
      {"1000", noInvoice},       {"1000000000", noInvoice}, {"%2B2000", noInvoice},
      {"1.5", notInt},           {"abc", notInt},          {"99999999999999999999", notInt},
      {"%202000", notInt},
  };
  for (auto& c : cases) {
    auto r = call("nob", "amount=" + c.amount);
    EXPECT_EQ(r.w.status(), 200);
    EXPECT_EQ(r.w.body(), c.want) << c.amount;
    EXPECT_EQ(r.w.header("Content-Type"), "");
    EXPECT_EQ(r.watchers, 0u);
  }
}

// The callback holds a user to the range its first stage announced.
TEST_F(Callback, AnnouncedRange) {
  Params limited = user("lim", "nobackend");
  limited.MinSendable = "5000";
  limited.MaxSendable = "5000000000";
  put(limited);
  const std::string outside = errorAnswer("Amount out of bounds (min: 5 sat, max: 5000000 sat).");
  const std::string inside = errorAnswer("Couldn't create invoice.");
  struct Case {
    std::string amount, want;
  } cases[] = {
      {"4999", outside},      {"2000", outside},      {"5000", inside},
      {"2000000000", inside}, {"5000000000", inside}, {"5000000001", outside},
  };
  for (auto& c : cases) EXPECT_EQ(call("lim", "amount=" + c.amount).w.body(), c.want) << c.amount;
}

TEST_F(Callback, CommentLimit) {
  const std::string tooLong = errorAnswer("Comment is too long (max 2000 characters)");
  auto repeat = [](std::string_view piece, int n) {
    std::string t;
    for (int i = 0; i < n; i++) t += piece;
    return t;
  };
  struct Case {
    std::string comment;
    bool accepted;
  } cases[] = {
      {std::string(2000, 'x'), true},
      {std::string(2001, 'x'), false},
      {repeat("\xC3\xA9", 1001), true},          // 1001 two-byte characters, 2002 bytes
      {repeat("\xF0\x9F\xA4\x99", 2000), true},  // 2000 four-byte characters, the byte cap
      {repeat("\xF0\x9F\xA4\x99", 2001), false},
      {std::string(2001, '\xFF'), false},  // not UTF-8: each byte counts
  };
  for (auto& c : cases) {
    LogCapture logs;
    auto r = call("nob", "amount=5000&comment=" + esc(c.comment));
    if (c.accepted) {
      EXPECT_EQ(r.w.body(), errorAnswer("Couldn't create invoice."));
      EXPECT_TRUE(logs.has("DBG Comment \"Comment received\"="));
    } else {
      EXPECT_EQ(r.w.body(), tooLong);
      EXPECT_TRUE(logs.has("ERR  \"Comment is too long\"=2001"));
      EXPECT_FALSE(logs.has("invoice generation"));
    }
  }
}

TEST_F(Callback, PayerDataOnlyLogged) {
  struct Case {
    std::string payer;
    bool logged;
  } cases[] = {
      {"{\"name\":\"Bob\",\"auth\":{\"k1\":\"a\",\"sig\":\"b\",\"key\":\"c\"}}", false},
      {"not json", true},
      {"{\"name\":5}", true},
      {"[1]", true},
  };
  for (auto& c : cases) {
    LogCapture logs;
    auto r = call("nob", "amount=5000&payerdata=" + esc(c.payer));
    EXPECT_EQ(r.w.body(), errorAnswer("Couldn't create invoice.")) << c.payer;
    EXPECT_EQ(logs.has("\"Couldn't parse payerdata\"="), c.logged) << c.payer;
  }
}

TEST_F(Callback, ServeLogsAndNoWatcherOnFailure) {
  LogCapture logs;
  auto r = call("nob", "amount=5000");
  EXPECT_EQ(r.watchers, 0u);
  EXPECT_TRUE(logs.has("DBG  \"Serving invoice for user %s\"=nob"));
  EXPECT_TRUE(logs.has("DBG Note \"Regular Invoice\"=\"Not an NIP57 event\""));
  EXPECT_TRUE(logs.has("DBG invoice generation error=\"missing backend params\" Description="));
  EXPECT_TRUE(logs.has(" backend= bolt11= msatoshi=5000"));
}

// The debug line of a failed invoice names the error without the password
// of the backend's URL.
TEST(MakeInvoiceLog, NoPasswordInDebugLine) {
  Params p;
  p.Name = "alice";
  p.Domain = "example.com";
  p.Kind = "sparko";
  p.Host = "http://user:s3cretpw@127.0.0.1:1";
  LogCapture logs;
  auto r = exec::runToEnd(makeInvoiceAsync(runtime(), p, 1000, std::nullopt, "", nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(logs.has("invoice generation error=\"invoicewithdescriptionhash call failed: unable to dial socket "
                       "http://user:xxxxx@127.0.0.1:1/rpc"));
  EXPECT_FALSE(logs.has("s3cretpw"));
}

// The success answer, to the byte: "verify" only when the invoice is kept.
TEST(Record, SuccessAnswerToTheByte) {
  LNURLPayValuesCustom v;
  v.status = "OK";
  v.PR = "lnbc1<x>";
  v.Comment = "hi";
  v.Nip57ReceiptRelays = {"wss://r"};
  v.Sender = "@npub1";
  const std::string head =
      "{\"status\":\"OK\",\"successAction\":{\"tag\":\"message\",\"message\":\"Payment Received!\"},\"routes\":[],"
      "\"pr\":\"lnbc1\\u003cx\\u003e\"";
  EXPECT_EQ(encodeSuccess(v), head + "}");
  v.Verify = "https://example.com/.well-known/lnurlp/a/verify/00";
  EXPECT_EQ(encodeSuccess(v), head + ",\"verify\":\"https://example.com/.well-known/lnurlp/a/verify/00\"}");
}

}  // namespace
}  // namespace hg
