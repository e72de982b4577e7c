// The payment watcher against real peers: invoices from the fake LND
// (tests/node/fake-backends.mjs), a status backend that reports payment at a
// chosen poll, the real relay of tests/node/relay.mjs, and nostr-tools
// checking what reached the relay.
#include "zaps/waitforinvoice.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backends/nwc_testing.h"
#include "core/settings.h"
#include "lnurl/lnurl.h"
#include "lnurl/testutil.h"
#include "platform/codec/codec.h"
#include "platform/exec/await.h"
#include "platform/httpc/client.h"
#include "platform/nostr/nip19.h"
#include "zaps/notify.h"
#include "zaps/publish.h"

namespace hg {
namespace {

using namespace lnurltest;
using namespace std::chrono_literals;

// Three separate keys keep the roles apart: the server's identity, the signer of the zap request,
// and the user who opens the direct messages.
const char* kServerKey = "0000000000000000000000000000000000000000000000000000000000000003";
const char* kZapperKey = "0000000000000000000000000000000000000000000000000000000000000009";
const char* kUserKey = "0000000000000000000000000000000000000000000000000000000000000005";
// The explicit length 5 keeps the embedded zero byte, which a plain C string would end at. The
// bytes are 6d 61 63 00 01, so the LND test expects the header 6d61630001, while the LNbits test
// expects this base64 text unchanged.
const std::string kMacaroon = codec::base64Encode(std::string("mac\x00\x01", 5));

// Answers status queries: the first paidFrom-1 say unpaid, the rest paid.
// Modes: lnd ({"settled":..}), lnd-string ("settled":"true"), lnbits
// ({"paid":..}), lnbits-odd ({"paid":"yes"}), garbage (not JSON).
// GET /__count gives the number of queries and the last one's path and headers.
const char* kStatusServer = R"(
import http from 'node:http';
const [mode, paidFrom] = [process.argv[2], Number(process.argv[3])];
let n = 0, last = null;
http.createServer((q, s) => {
  if (q.url === '/__count') { s.end(JSON.stringify({ n, last })); return; }
  n++;
  last = { path: q.url, headers: q.headers };
  const paid = n >= paidFrom;
  const body = mode === 'lnd' ? { settled: paid } : mode === 'lnd-string' ? { settled: paid ? 'true' : 'false' }
    : mode === 'lnbits' ? { paid, preimage: '00' } : mode === 'lnbits-odd' ? { paid: 'yes' } : null;
  s.setHeader('Content-Type', 'application/json');
  s.end(body ? JSON.stringify(body) : 'not json');
}).listen(0, '127.0.0.1', function () { console.log(JSON.stringify({ port: this.address().port })); });
)";

// Checks the condition about every 10 ms on the calling thread. The last check after the deadline
// counts a condition that came true during the final sleep. The limit is not exact, since a slow
// predicate is not interrupted.
bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// One Node process per instance, so each test's or case's query count starts at zero.
struct StatusServer {
  hg::testing::NodePeer peer;
  std::string url;
  StatusServer(const std::string& mode, int paidFrom) {
    // Both statics are shared by all instances, and dir must come first because the script's path
    // is built from it. The temporary ofstream closes at the end of its statement, so the script
    // is complete on disk before Node reads it.
    static hg::testing::ScopedTempDir dir;  // goes at exit
    static std::string script = [] {
      std::string p = dir.path() + "/status.mjs";
      std::ofstream(p) << kStatusServer;
      return p;
    }();
    // A constructor can't use ASSERT, so a failed start is recorded and construction goes on. The
    // server prints its port only once it listens, so reading that line also waits until it is
    // ready. Without a parsable line the URL falls back to port 1.
    EXPECT_TRUE(peer.start(script, {mode, std::to_string(paidFrom)}));
    auto v = json::parse(peer.line());
    url = "http://127.0.0.1:" + std::to_string(v ? (*v)["port"].get<int>() : 1);
  }
  // The server answers /__count before it increments n or stores the request, so asking changes
  // neither the count nor the last query seen. A failed request gives a null value.
  json::Value count() {
    httpc::Request r;
    r.url = url + "/__count";
    r.timeout = 5s;
    auto res = httpc::perform(r);
    return res ? json::parse(res->body).value_or(nullptr) : json::Value(nullptr);
  }
  // -1 stands for a failed request, so that a dead server is not mistaken for one that was never
  // queried.
  int queries() {
    auto c = count();
    return c.is_object() ? c["n"].get<int>() : -1;
  }
};

// Events the relay accepted, one JSON line each.
std::vector<nostr::Event> relayEvents(const std::string& file, int kind) {
  // Reads the whole file again at each call, so results accumulate over a test. A line that does
  // not parse, such as one still being written, is skipped and can turn up at the next call; that
  // is why callers often wrap this in waitFor.
  std::vector<nostr::Event> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (auto e = nostr::parseEvent(line); e && e->kind == kind) out.push_back(*e);
  return out;
}

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.edit([](Runtime& rt) {
      initNostrIdentity(rt, kServerKey);
      rt.watchTiming = {5ms, 100};
      rt.publishTiming = {5000ms, 5000ms, 10ms};
    });
    setStdoutSink([this](std::string_view t) {
      std::lock_guard<std::mutex> g(m_);
      stdout_ += t;
    });
  }
  void TearDown() override {
    waitFor([] { return activeWatches() == 0; });
    setStdoutSink(nullptr);
  }
  std::string out() {
    std::lock_guard<std::mutex> g(m_);
    return stdout_;
  }
  // An invoice issued by the fake LND, through the callback.
  LNURLPayValuesCustom issue(const std::optional<ZapRequest>& zap, const std::string& comment = "") {
    if (!fakes_.pid() || fakes_.pid() < 0) {
      EXPECT_TRUE(fakes_.start(nodeDir() + "/fake-backends.mjs"));
      lndUrl_ = "http://127.0.0.1:" + std::to_string(json::parse(fakes_.line()).value()["lnd"].get<int>());
    }
    Params p = user("alice", "lnd", lndUrl_);
    p.Key = "x";
    Result<LNURLPayValuesCustom> st =
        exec::runToEnd(serveLNURLpSecondAsync(runtime(), p, "alice", 21000, comment, zap, nullptr));
    EXPECT_TRUE(st.has_value()) << st.error().text;
    return st ? *st : LNURLPayValuesCustom{};
  }
  void startRelay() {
    eventsFile_ = eventsDir_.path() + "/events.jsonl";
    ASSERT_TRUE(relay_.start(nodeDir() + "/relay.mjs", {"--events-file=" + eventsFile_}));
    relayUrl_ = "ws://127.0.0.1:" + relay_.line();
    runtime_.editSettings([&](Settings& s) { s.Relays = {relayUrl_}; });
  }
  // A zap request (kind 9734) of 21 sat for a note of the user, naming the test relay.
  nostr::Event zapRequest() {
    const std::string recipient = nostr::publicKeyHex(kUserKey).value(), noteId(64, 'e');
    json::Value tmpl = {
        {"kind", 9734},
        {"created_at", 1700000000},
        {"content", "nice"},
        {"tags",
         std::vector<nostr::Tag>{{"p", recipient}, {"e", noteId}, {"relays", relayUrl_ + "/"}, {"amount", "21000"}}}};
    auto signedZap = json::parse(
        runNode("nostr-tool.mjs", json::encode(json::Value::array({{"sign", kZapperKey, tmpl}}))).value_or(""));
    EXPECT_TRUE(signedZap.has_value());
    return signedZap ? nostr::eventFromJson((*signedZap)[0]).value_or(nostr::Event{}) : nostr::Event{};
  }
  // The receipt reached the relay, and nostr-tools accepts it.
  // The one receipt on the relay: the callback's draft (dated again at the
  // payment), signed and accepted by nostr-tools.
  std::vector<nostr::Event> expectReceiptPublished(const LNURLPayValuesCustom& rec) {
    auto receipts = relayEvents(eventsFile_, 9735);
    EXPECT_EQ(receipts.size(), 1u);
    if (receipts.size() != 1) return receipts;
    EXPECT_EQ(receipts[0].tags, rec.Nip57Receipt.tags);
    std::string check = runNode("", json::encode(nostr::eventToJson(receipts[0])), {}, R"(
      import { readFileSync } from 'node:fs';
      import { verifyEvent } from 'nostr-tools/pure';
      import { validateZapRequest } from 'nostr-tools/nip57';
      const r = JSON.parse(readFileSync(process.env.HG_IN, 'utf8'));
      console.log(JSON.stringify({ sig: verifyEvent(r), zap: validateZapRequest(r.tags.find(t => t[0] === 'description')[1]) }));
    )")
                            .value_or("");
    EXPECT_EQ(check, "{\"sig\":true,\"zap\":null}\n");
    return receipts;
  }
  static Params watched(const std::string& kind, const std::string& host) {
    Params p = user("alice", kind, host);
    p.Key = kMacaroon;
    p.Npub = nostr::encodeNpub(nostr::publicKeyHex(kUserKey).value()).value();
    return p;
  }

  // Members are destroyed in reverse order: the peers go before eventsDir_, where the relay writes
  // its file, and runtime_ goes last.
  TestRuntime runtime_;
  hg::testing::ScopedTempDir eventsDir_;
  hg::testing::NodePeer fakes_, relay_;
  std::string lndUrl_, relayUrl_, eventsFile_;
  std::mutex m_;
  std::string stdout_;
};

TEST_F(Watcher, ZapSettledAtTheThirdPollIsPublishedAndAnnounced) {
  startRelay();
  nostr::Event zap = zapRequest();
  LNURLPayValuesCustom rec = issue(ZapRequest{zap}, "nice");
  ASSERT_TRUE(rec.Nip57Receipt.tags.has_value());

  StatusServer status("lnd", 3);
  Params p = watched("lnd", status.url);
  p.NotifyZaps = true;
  p.NotifyZapComment = true;
  LogCapture logs;
  const int64_t started = std::time(nullptr);
  WaitForInvoicePaid(runtime(), rec, p);
  ASSERT_TRUE(waitFor([&] { return logs.has("ZAPPED"); }));
  const int64_t handled = std::time(nullptr);
  EXPECT_TRUE(logs.has("DBG Nostr \"ZAPPED \xE2\x9A\xA1\xEF\xB8\x8F\"=\"Published zap on Nostr\""));
  EXPECT_FALSE(logs.has("Timed out"));
  auto c = status.count();
  EXPECT_EQ(c["n"].get<int>(), 3);
  EXPECT_EQ(c["last"]["path"], "/v1/invoice/" + rec.ParsedInvoice.paymentHash);
  EXPECT_EQ(c["last"]["headers"]["grpc-metadata-macaroon"], "6d61630001");

  // The receipt reached the relay, and nostr-tools accepts it: the
  // callback's draft, dated when the watch saw the payment (this backend
  // tells no settle time) and signed again.
  auto receipts = expectReceiptPublished(rec);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_GE(receipts[0].created_at, started);
  EXPECT_LE(receipts[0].created_at, handled);

  // The direct message says what the user asked for.
  ASSERT_TRUE(waitFor([&] { return !relayEvents(eventsFile_, 4).empty(); }));
  auto dm = relayEvents(eventsFile_, 4)[0];
  json::Value cmd = json::Value::array({{"nip04-decrypt", kUserKey, runtime().nostrPubkey, dm.content}});
  auto plain = json::parse(runNode("nostr-tool.mjs", json::encode(cmd)).value_or(""));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0], "Received Zap from " + rec.Sender + " with amount: 21 Sats \xE2\x9A\xA1\xEF\xB8\x8F for note: " +
                             rec.Note + " Comment: nice");
}

TEST_F(Watcher, NeverPaidMakesExactly101Queries) {
  for (std::string mode : {"lnd", "lnbits-odd"}) {  // a "paid" that is no boolean counts as unpaid
    StatusServer status(mode, 1 << 30);
    LNURLPayValuesCustom rec = issue(std::nullopt);
    LogCapture logs;
    WaitForInvoicePaid(runtime(), rec, watched(mode == "lnd" ? "lnd" : "lnbits", status.url));
    ASSERT_TRUE(waitFor([] { return activeWatches() == 0; }));
    EXPECT_EQ(status.queries(), 101) << mode;
    EXPECT_TRUE(logs.has("DBG Timed out \"NIP57 wait for payment\"=" + rec.ParsedInvoice.paymentHash)) << mode;
  }
  EXPECT_EQ(out(), "");
}

TEST_F(Watcher, OtherKindsAreNeverQueried) {
  StatusServer status("lnd", 1);
  LNURLPayValuesCustom rec = issue(std::nullopt);
  LogCapture logs;
  for (std::string kind : {"lnpay", "eclair", "sparko", "commando", "LND"})
    WaitForInvoicePaid(runtime(), rec, watched(kind, status.url));
  ASSERT_TRUE(waitFor([] { return activeWatches() == 0; }));
  EXPECT_EQ(status.queries(), 0);
  int timedOut = 0;
  for (auto& l : logs.lines()) timedOut += l.find("Timed out") != std::string::npos;
  EXPECT_EQ(timedOut, 5);
}

TEST_F(Watcher, LnbitsOrdinaryPaymentIsAnnounced) {
  startRelay();
  StatusServer status("lnbits", 2);
  LNURLPayValuesCustom rec = issue(std::nullopt, "thanks");
  Params p = watched("lnbits", status.url);
  p.NotifyNonZap = true;
  LogCapture logs;
  WaitForInvoicePaid(runtime(), rec, p);
  ASSERT_TRUE(waitFor([] { return activeWatches() == 0; }));
  EXPECT_TRUE(logs.has("DBG Paid \"NIP57 wait for payment\"=" + rec.ParsedInvoice.paymentHash));
  EXPECT_FALSE(logs.has("ZAPPED"));  // no zap: nothing "Published zap on Nostr"
  EXPECT_EQ(status.queries(), 2);
  const std::string h = rec.ParsedInvoice.paymentHash;
  EXPECT_EQ(out(), "Checking invoice..\nLnBits says paid..\nPayment hash:" + h + "\n{\"paid\":true,\"preimage\":\"00\"}\n");
  auto c = status.count();
  EXPECT_EQ(c["last"]["path"], "/api/v1/payments/" + h);
  EXPECT_EQ(c["last"]["headers"]["x-api-key"], kMacaroon);
  EXPECT_EQ(c["last"]["headers"]["content-type"], "application/json");
  ASSERT_TRUE(waitFor([&] { return !relayEvents(eventsFile_, 4).empty(); }));
  auto dm = relayEvents(eventsFile_, 4)[0];
  json::Value cmd = json::Value::array({{"nip04-decrypt", kUserKey, runtime().nostrPubkey, dm.content}});
  EXPECT_EQ(json::parse(runNode("nostr-tool.mjs", json::encode(cmd)).value_or("")).value()[0],
            "Received Non-Zap! Amount: 21 Sats \xE2\x9A\xA1\xEF\xB8\x8F. Comment: thanks");
}

// A watch found paid before (a restart or a takeover) sends only what was
// not sent, without polling: a message kept but not marked sent goes out as
// that same event (one id at the relay), a message marked sent not at all.
TEST_F(Watcher, PaidBeforeSendsOnlyWhatWasNotSent) {
  startRelay();
  LNURLPayValuesCustom rec = issue(std::nullopt, "kept");
  Params p = watched("lnbits", "http://127.0.0.1:1");  // a poll would fail the watch
  p.NotifyNonZap = true;
  auto kept = makeMessage(p.Npub, "the kept text", runtime().nostrPrivkeyHex),
       sent = makeMessage(p.Npub, "the text sent before", runtime().nostrPrivkeyHex);
  ASSERT_TRUE(kept && sent);
  struct Case {
    std::string name;
    const nostr::Event* message;
    bool messageSent;
    std::vector<std::string> ids;  // the relay's direct messages afterwards
  } cases[] = {
      {"message kept, not sent", &*kept, false, {kept->id}},
      {"message kept and sent", &*sent, true, {kept->id}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    WatchStart start;
    start.progress.claimed = true;
    start.progress.message = *c.message;
    start.progress.messageSent = c.messageSent;
    WaitForInvoicePaid(runtime(), rec, p, start);
    ASSERT_TRUE(waitFor([] { return activeWatches() == 0; }));
    EXPECT_TRUE(logs.has("DBG Paid "));
    std::vector<std::string> ids;
    for (auto& e : relayEvents(eventsFile_, 4)) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids);
  }
  EXPECT_EQ(out(), "");  // no poll was made
}

// A paid invoice stops the polls at once and ends as paid, whether or not
// anything goes out: a zap receipt for another invoice is not published; no
// message wanted; a message wanted without a server key is one clear line.
TEST_F(Watcher, PaidWithNothingToSendEndsAsPaid) {
  LNURLPayValuesCustom zapRec = issue(std::nullopt);
  // A receipt that commits to another description: never published.
  zapRec.Nip57Receipt.tags = std::vector<nostr::Tag>{{"description", "something else"}};
  struct Case {
    std::string name;
    LNURLPayValuesCustom rec;
    bool notifyNonZap;
    std::string serverKey;
    std::string line;  // the one line saying why nothing went out; empty: none
  } cases[] = {
      {"mismatched zap", zapRec, true, kServerKey,
       "ERR the zap receipt does not match the paid invoice: nothing published"},
      {"no message wanted", issue(std::nullopt), false, kServerKey, ""},
      {"no server key", issue(std::nullopt), true, "", "ERR no direct message sent: the server has no Nostr key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.edit([&](Runtime& rt) { initNostrIdentity(rt, c.serverKey); });
    StatusServer status("lnd-string", 1);
    Params p = watched("lnd", status.url);
    p.NotifyNonZap = c.notifyNonZap;
    LogCapture logs;
    WaitForInvoicePaid(runtime(), c.rec, p);
    ASSERT_TRUE(waitFor([] { return activeWatches() == 0; }));
    EXPECT_EQ(status.queries(), 1);
    EXPECT_TRUE(logs.has("DBG Paid \"NIP57 wait for payment\"=" + c.rec.ParsedInvoice.paymentHash));
    EXPECT_FALSE(logs.has("Timed out"));
    EXPECT_FALSE(logs.has("ZAPPED"));
    int errors = 0;
    for (auto& l : logs.lines()) errors += l.starts_with("ERR");
    EXPECT_EQ(errors, c.line.empty() ? 0 : 1);
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.has(c.line));
    }
  }
}

// Payment first seen at the 101st poll is a payment, not a time-out.
TEST_F(Watcher, PaymentSeenAtTheLastPollIsStillHandled) {
  startRelay();
  StatusServer status("lnd", 101);
  LNURLPayValuesCustom rec = issue(std::nullopt);
  Params p = watched("lnd", status.url);
  p.NotifyNonZap = true;
  LogCapture logs;
  WaitForInvoicePaid(runtime(), rec, p);
  ASSERT_TRUE(waitFor([] { return activeWatches() == 0; }));
  EXPECT_EQ(status.queries(), 101);
  EXPECT_TRUE(logs.has("DBG Paid "));
  EXPECT_FALSE(logs.has("Timed out"));
  ASSERT_TRUE(waitFor([&] { return !relayEvents(eventsFile_, 4).empty(); }));
}

TEST_F(Watcher, FailedQueryEndsTheWatch) {
  StatusServer garbage("garbage", 1);
  LNURLPayValuesCustom rec = issue(std::nullopt);
  struct Case {
    std::string kind, host;
  } cases[] = {{"lnd", "http://127.0.0.1:1"}, {"lnbits", "http://127.0.0.1:1"}, {"lnbits", garbage.url}};
  for (auto& c : cases) {
    {
      std::lock_guard<std::mutex> g(m_);
      stdout_.clear();
    }
    LogCapture logs;
    WaitForInvoicePaid(runtime(), rec, watched(c.kind, c.host));
    ASSERT_TRUE(waitFor([] { return activeWatches() == 0; }));
    EXPECT_FALSE(logs.has("Timed out")) << c.kind << c.host;
    std::string o = out();
    EXPECT_FALSE(o.empty()) << c.kind << c.host;
    EXPECT_FALSE(o.ends_with("\n")) << o;
  }
  EXPECT_EQ(garbage.queries(), 1);
}

// A wallet connection: the zap is seen by lookup_invoice, or, while every
// lookup says pending, by the wallet's payment notification.
TEST_F(Watcher, WalletConnectionZapIsSeenByLookupOrNotification) {
  startRelay();
  runtime_.edit([](Runtime& rt) { rt.watchTiming = {100ms, 300}; });
  const struct {
    std::string offer, mode;
  } cases[] = {{"none", "{}"}, {"nip44", R"({"lookupPending":true})"}, {"nip04", R"({"lookupPending":true})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    std::filesystem::remove(eventsFile_);
    hg::testing::NWCWallet wallet;
    ASSERT_TRUE(wallet.start({"--relay=" + relayUrl_, "--offer=" + c.offer}));
    ASSERT_TRUE(wallet.post("/__mode", c.mode));
    Params p = user("alice", "nwc");
    p.Key = wallet.uri();
    auto rec =
        exec::runToEnd(serveLNURLpSecondAsync(runtime(), p, "alice", 21000, "nice", ZapRequest{zapRequest()}, nullptr));
    ASSERT_TRUE(rec) << rec.error().text;
    ASSERT_TRUE(rec->Nip57Receipt.tags.has_value());
    LogCapture logs;
    WaitForInvoicePaid(runtime(), *rec, p);
    // Settled once the watch asks (its notification subscription is in place by then).
    ASSERT_TRUE(waitFor([&] { return wallet.get("/__requests").size() >= 2; }));
    ASSERT_TRUE(wallet.post("/__settle/" + rec->ParsedInvoice.paymentHash, ""));
    ASSERT_TRUE(waitFor([] { return activeWatches() == 0; }));
    EXPECT_TRUE(logs.has("ZAPPED"));
    EXPECT_FALSE(logs.has("Timed out"));
    expectReceiptPublished(*rec);
    auto requests = wallet.get("/__requests");
    EXPECT_EQ(requests[0]["body"]["params"]["description_hash"], rec->ParsedInvoice.descriptionHash);
    EXPECT_EQ(requests[1]["body"].dump(),
              json::Value::object({{"method", "lookup_invoice"},
                                   {"params", json::Value::object({{"payment_hash", rec->ParsedInvoice.paymentHash}})}})
                  .dump());
  }
  EXPECT_EQ(out(), "");
}

// The table pins the wording. Amounts round down to whole sats, so 1999 gives "1 Sat", and only 1
// is singular. Without a note it is a "Profile Zap". NotifyZapComment alone asks for a message
// only when there is a comment; NotifyZaps alone sends one but leaves the comment out.
TEST(Notifications, Texts) {
  // The lightning sign and its emoji variation selector as UTF-8 bytes, so the comparison does not
  // depend on the source file's encoding.
  const std::string bolt = "\xE2\x9A\xA1\xEF\xB8\x8F";
  struct Case {
    bool zaps, comments;
    std::string comment, note;
    int64_t msat;
    std::optional<std::string> want;
  } cases[] = {
      {false, true, "gm", "@note1", 21000, "Received Zap from @npub1 with amount: 21 Sats " + bolt + " for note: @note1 Comment: gm"},
      {false, true, "gm", "", 1000, "Received Profile Zap from @npub1 with amount: 1 Sat " + bolt + ". Comment: gm"},
      {true, true, "", "@note1", 1999, "Received Zap from @npub1 with amount: 1 Sat " + bolt + " for note: @note1"},
      {true, false, "gm", "", 2000, "Received Profile Zap from @npub1 with amount: 2 Sats " + bolt + "."},
      {false, true, "", "", 999, std::nullopt},
      {false, false, "gm", "@note1", 5000, std::nullopt},
  };
  for (auto& c : cases) {
    LNURLPayValuesCustom r;
    r.Sender = "@npub1";
    r.Comment = c.comment;
    r.Note = c.note;
    Params p;
    p.NotifyZaps = c.zaps;
    p.NotifyZapComment = c.comments;
    EXPECT_EQ(zapNotification(r, p, c.msat), c.want);
  }
  LNURLPayValuesCustom r;
  // An ordinary payment below one sat still gives a text, and zero takes the plural: 999 msat
  // becomes "0 Sats".
  EXPECT_EQ(nonZapNotification(r, 999), "Received Non-Zap! Amount: 0 Sats " + bolt + ".");
  r.Comment = "ty";
  EXPECT_EQ(nonZapNotification(r, 1000), "Received Non-Zap! Amount: 1 Sat " + bolt + ". Comment: ty");
}

}  // namespace
}  // namespace hg
