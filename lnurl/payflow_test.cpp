// The pay flow against real peers: the fake LND, LNbits and Sparko of
// tests/node/fake-backends.mjs issue real signed invoices, which
// hg::ln::decodeBolt11 reads back; zap requests are made and receipts
// checked with nostr-tools.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/settings.h"
#include "lnurl/invoice.h"
#include "lnurl/lnurl.h"
#include "lnurl/testutil.h"
#include "lnurl/verify.h"
#include "platform/base/text.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/exec/await.h"
#include "platform/exec/exec.h"
#include "platform/httpc/client.h"
#include "platform/nostr/nip19.h"
#include "zaps/receipt.h"

namespace hg {
namespace {

using namespace lnurltest;

// One Node process plays the three payment backends for the whole suite, and the stored users
// point at its ports. Tests go through handleLNURL, handleVerify or the invoice coroutines, then
// decode the BOLT11 text that comes back and compare its hash, amount or description with what was
// asked. Beside that path, control() steers the fakes: it sets how they answer, marks invoices
// paid, and reads which requests reached them. SetUp resets the fakes before each test, and the
// checks that count requests depend on that.
const char* kServerKey = "0000000000000000000000000000000000000000000000000000000000000003";
const char* kZapperKey = "0000000000000000000000000000000000000000000000000000000000000009";
// The length is given explicitly: 14 characters of text and two control bytes make 16. The control
// bytes make the later hex comparison cover raw bytes and not just text.
const std::string kMacaroon = codec::base64Encode(std::string("macaroon bytes\x01\x02", 16));

struct Fakes {
  hg::testing::NodePeer peer;
  int lnd = 0, lnbits = 0, sparko = 0;
  // The script reports its ports as one JSON line. Until that line has been read the ports are 0,
  // so nothing can be sent to the fakes before start() has returned true.
  bool start() {
    if (!peer.start(nodeDir() + "/fake-backends.mjs")) return false;
    auto v = json::parse(peer.line());
    if (!v) return false;
    lnd = (*v)["lnd"].get<int>();
    lnbits = (*v)["lnbits"].get<int>();
    sparko = (*v)["sparko"].get<int>();
    return true;
  }
};
std::string base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Sends one request to a fake's control paths. A failed request and a body that is not JSON both
// come back as null without failing the test, so callers check is_array() before they index into
// the result.
json::Value control(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  httpc::Request req;
  req.method = method;
  req.url = base(port) + path;
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  auto res = httpc::perform(req);
  if (!res) return nullptr;
  auto v = json::parse(res->body);
  return v ? *v : json::Value(nullptr);
}

// A zap request signed by nostr-tools.
nostr::Event nostrToolsZap(const std::vector<nostr::Tag>& tags, const std::string& content) {
  json::Value tmpl = {{"kind", 9734}, {"created_at", 1700000000}, {"content", content}, {"tags", tags}};
  // The tool takes a list of commands and answers with a list of results, so the single "sign"
  // command has its event at index 0.
  json::Value cmds = json::Value::array({json::Value::array({"sign", kZapperKey, tmpl})});
  auto out = json::parse(runNode("nostr-tool.mjs", json::encode(cmds)).value_or(""));
  EXPECT_TRUE(out.has_value());
  auto ev = nostr::eventFromJson((*out)[0]);
  // ASSERT macros need a function returning void. This one returns a value, so it records the
  // failure and hands back an empty event.
  EXPECT_TRUE(ev.has_value());
  return ev ? *ev : nostr::Event{};
}

// The fakes are shared by the suite, while runtime, users and invoice store belong to one test. A
// mode set by one test, such as the status 500 in BackendAnswers, would otherwise carry over into
// the next, which is why SetUp posts a reset to each backend.
class PayFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fakes_ = new Fakes;
    ASSERT_TRUE(fakes_->start());
  }
  static void TearDownTestSuite() {
    delete fakes_;
    fakes_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fakes_, nullptr);
    // The zap tests need a server identity, because the receipts made for them carry a signature
    // that nostr-tools verifies.
    runtime_.edit([](Runtime& rt) { initNostrIdentity(rt, kServerKey); });
    Params a = user("alice", "lnd", base(fakes_->lnd));
    a.Key = kMacaroon;
    a.MinSendable = "2000";  // announced, and held by the callback
    put(a);
    Params c = user("carol", "lnbits", base(fakes_->lnbits));
    c.Key = "lnbits-key";
    put(c);
    Params sp = user("spark", "sparko", base(fakes_->sparko));
    sp.Key = "sparko-key";
    put(sp);
    for (int port : {fakes_->lnd, fakes_->lnbits, fakes_->sparko}) control(port, "POST", "/__reset");
  }
  // An issued-invoice store of the test's own, with the backend's answers
  // never cached; none when it cannot be opened.
  kv::Store* useInvoiceStore() {
    auto opened = kv::open(invoiceDir_.path() + "/invoices");
    if (!opened) return nullptr;
    invoices_ = std::move(*opened);
    // The runtime gets only a raw pointer; the fixture keeps ownership in invoices_. With a cache
    // time of zero, a verify made right after a payment asks the backend again and does not repeat
    // the earlier unsettled answer.
    runtime_.edit([&](Runtime& rt) {
      rt.invoiceDb = invoices_.get();
      rt.verifyAnswerCached = std::chrono::milliseconds(0);
    });
    return invoices_.get();
  }

  // Members are destroyed in reverse order of declaration: first the runtime lets go of the store,
  // then the store closes, and last its directory is removed. Reordering these three breaks that.
  hg::testing::ScopedTempDir invoiceDir_;
  std::unique_ptr<kv::Store> invoices_;
  TestRuntime runtime_;  // last: restored before the store closes
  static Fakes* fakes_;
};
Fakes* PayFlow::fakes_ = nullptr;

// Runs both stages for the same user and checks that the invoice's description hash is the SHA-256
// of the metadata announced first. "%2B2000" decodes to "+2000" and is read as 2000, exactly
// alice's minimum; a bare plus in a query would be decoded as a blank.
TEST_F(PayFlow, InvoiceCommitsToTheFirstStageMetadata) {
  struct Case {
    std::string user, amount;
    int64_t msat;
  } cases[] = {
      {"alice", "21000", 21000}, {"alice", "%2B2000", 2000}, {"alice", "5000", 5000}, {"carol", "21000", 21000},
  };
  for (auto& c : cases) {
    http::ResponseWriter first;
    handleLNURL(first, get(c.user));
    auto params = json::parse(first.body());
    ASSERT_TRUE(params.has_value()) << first.body();
    // Parsing the answer removes the outer layer of JSON escaping. The hash covers the text
    // inside, not the escaped form seen in the body.
    std::string metadata = (*params)["metadata"].get<std::string>();

    http::ResponseWriter w;
    handleLNURL(w, get(c.user, "amount=" + c.amount));
    auto answer = json::parse(w.body());
    ASSERT_TRUE(answer.has_value()) << w.body();
    std::string pr = (*answer)["pr"].get<std::string>();
    // The expected body is rebuilt around the parsed invoice, so order and completeness are
    // checked too. There is no "verify" member here, unlike in the test that opens an invoice
    // store.
    EXPECT_EQ(w.body(), "{\"status\":\"OK\",\"successAction\":{\"tag\":\"message\",\"message\":\"Payment Received!\"},"
                        "\"routes\":[],\"pr\":\"" + pr + "\"}\n");
    EXPECT_EQ(w.takeAfterWrite().size(), 1u);  // the watcher starts after the answer

    auto inv = ln::decodeBolt11(pr);
    ASSERT_TRUE(inv.has_value()) << pr;
    EXPECT_EQ(inv->descriptionHash, crypto::sha256Hex(metadata)) << c.user;
    EXPECT_EQ(inv->msatoshi.value_or(0), c.msat) << c.user;
  }
  // LND got the macaroon in hex.
  auto reqs = control(fakes_->lnd, "GET", "/__requests");
  ASSERT_TRUE(reqs.is_array() && !reqs.empty());
  std::string mac;
  // Header names are case-insensitive in HTTP, so the name is lowered before the comparison. The
  // stored key is base64, and the 16 bytes it holds must arrive as 32 hex digits ending in "0102".
  for (auto& h : reqs[0]["headers"])
    if (text::toLower(h[0].get<std::string>()) == "grpc-metadata-macaroon") mac = h[1].get<std::string>();
  EXPECT_EQ(mac, codec::hexEncode(*codec::base64Decode(kMacaroon)));
}

TEST_F(PayFlow, BackendAnswers) {
  // No invoice member: still a success, with an empty invoice, and a watcher.
  control(fakes_->lnd, "POST", "/__mode", R"({"noInvoice":true})");
  http::ResponseWriter w;
  handleLNURL(w, get("alice", "amount=21000"));
  EXPECT_EQ(w.body(), "{\"status\":\"OK\",\"successAction\":{\"tag\":\"message\",\"message\":\"Payment Received!\"},"
                      "\"routes\":[],\"pr\":\"\"}\n");
  EXPECT_EQ(w.takeAfterWrite().size(), 1u);

  // The client is told only the fixed reason, while the status and the backend's text go to the
  // log. No watcher may be left behind, as there is no invoice to watch, and the user's key must
  // not show up in the log.
  control(fakes_->lnd, "POST", "/__mode", R"({"status":500,"body":"boom"})");
  LogCapture logs;
  http::ResponseWriter w2;
  handleLNURL(w2, get("alice", "amount=21000"));
  EXPECT_EQ(w2.body(), "{\"status\":\"ERROR\",\"reason\":\"Couldn't create invoice.\"}\n");
  EXPECT_TRUE(w2.takeAfterWrite().empty());
  EXPECT_TRUE(logs.has("error=\"call to lnd failed (500): boom\""));
  EXPECT_TRUE(logs.has(" backend=lnd "));
  EXPECT_FALSE(logs.has(kMacaroon));
}

// Verify answers for an invoice whose watch never saw the payment: the
// user's backend is asked on demand (LND with the preimage, LNbits too),
// and only under the address it was issued for.
TEST_F(PayFlow, VerifyAsksTheBackendOnDemand) {
  kv::Store* invoices = useInvoiceStore();
  ASSERT_NE(invoices, nullptr);
  // The request does not pass through a router here, so the path variables that handleVerify needs
  // are filled in by hand.
  auto verify = [](const std::string& user, const std::string& hash) {
    http::Request r = get(user + "/verify/" + hash);
    r.vars = {{"user", user}, {"hash", hash}};
    http::ResponseWriter w;
    exec::runToEnd(handleVerify(w, r));
    return w.body();
  };
  const std::string notFound = "{\"status\":\"ERROR\",\"reason\":\"Not found\"}\n";
  for (auto [name, port] : {std::pair{"alice", fakes_->lnd}, {"carol", fakes_->lnbits}}) {
    SCOPED_TRACE(name);
    http::ResponseWriter w;
    // The after-write work of this answer is never run, so no watcher can notice the payment.
    // Whatever verify reports as settled was learned by asking the backend.
    handleLNURL(w, get(name, "amount=21000"));
    auto answer = json::parse(w.body());
    ASSERT_TRUE(answer.has_value()) << w.body();
    const std::string pr = (*answer)["pr"].get<std::string>();
    auto inv = ln::decodeBolt11(pr);
    ASSERT_TRUE(inv.has_value());
    const std::string& hash = inv->paymentHash;
    EXPECT_EQ((*answer)["verify"], "https://example.com/.well-known/lnurlp/" + std::string(name) + "/verify/" + hash);

    EXPECT_EQ(verify(name, hash), "{\"status\":\"OK\",\"settled\":false,\"preimage\":null,\"pr\":\"" + pr + "\"}\n");
    control(port, "POST", "/__settle/" + hash);
    auto paid = json::parse(verify(name, hash));
    ASSERT_TRUE(paid.has_value());
    EXPECT_EQ((*paid)["settled"], true);
    const std::string preimage = (*paid)["preimage"].get<std::string>();
    auto bytes = codec::hexDecode(preimage);
    ASSERT_TRUE(bytes.has_value()) << preimage;
    // The preimage is the proof of payment: its SHA-256 has to equal the payment hash of the
    // invoice.
    EXPECT_EQ(crypto::sha256Hex(std::string(bytes->begin(), bytes->end())), hash);
    // Kept as settled: the backend is not asked again.
    const std::size_t asked = control(port, "GET", "/__requests").size();
    EXPECT_EQ(verify(name, hash), json::encode(*paid) + "\n");
    EXPECT_EQ(control(port, "GET", "/__requests").size(), asked);

    // The invoice exists, but under another user, and the reply is the same "Not found" as for an
    // unknown hash or a malformed one. A caller cannot tell these cases apart.
    EXPECT_EQ(verify("spark", hash), notFound);  // another user's path
    EXPECT_EQ(verify(name, std::string(64, '0')), notFound);
    EXPECT_EQ(verify(name, "not-a-hash"), notFound);
  }
  // Past its keeping time an invoice is unknown, and pruning removes it.
  IssuedInvoice old;
  old.paymentHash = std::string(64, 'a');
  old.pr = "lnbc1";
  old.user = getID("alice", "example.com", runtime().s);
  // One second after the epoch is long past, so verify treats the record as unknown although it is
  // still stored. Pruning with the time 2 removes just this one, and INT64_MAX then takes the two
  // issued in the loop, leaving the store empty.
  old.keepUntilUnix = 1;
  ASSERT_TRUE(invoices->set(old.paymentHash, encodeIssuedInvoice(old)));
  EXPECT_EQ(verify("alice", old.paymentHash), notFound);
  EXPECT_EQ(pruneIssuedInvoices(runtime(), 2), 1u);
  EXPECT_EQ(pruneIssuedInvoices(runtime(), INT64_MAX), 2u);  // the two issued above
  auto left = invoices->iterate();
  left->seekToFirst();
  EXPECT_FALSE(left->valid());
}

// A verify waiting on a backend that never answers ends when its client
// goes away: not settled, and its query cancelled rather than timed out.
TEST_F(PayFlow, VerifyOnAHangingBackendEndsWithItsClient) {
  kv::Store* invoices = useInvoiceStore();
  ASSERT_NE(invoices, nullptr);
  http::ResponseWriter issued;
  handleLNURL(issued, get("alice", "amount=21000"));
  auto answer = json::parse(issued.body());
  ASSERT_TRUE(answer.has_value()) << issued.body();
  const std::string pr = (*answer)["pr"].get<std::string>();
  const std::string hash = ln::decodeBolt11(pr).value().paymentHash;
  // Clears the request that created the invoice, so that the first request seen below is the
  // status query. The hang is switched on only now because issuing the invoice needed an answer.
  control(fakes_->lnd, "POST", "/__reset");
  control(fakes_->lnd, "POST", "/__mode", R"({"hang":true})");

  LogCapture logs;
  http::Request r = get("alice/verify/" + hash);
  r.vars = {{"user", "alice"}, {"hash", hash}};
  r.cancel = std::make_shared<exec::CancelToken>();
  http::ResponseWriter w;
  // The thread works on r and w by reference, so w may be read only after join().
  std::thread client([&] { exec::runToEnd(handleVerify(w, r)); });
  // Once the status query has reached the backend, the client goes away.
  while (control(fakes_->lnd, "GET", "/__requests").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Cancelling after the query has arrived makes sure that a pending backend call is what gets
  // interrupted. The client still gets an ordinary unsettled answer, and the log shows the
  // cancellation text.
  r.cancel->cancel();
  client.join();
  EXPECT_EQ(w.body(), "{\"status\":\"OK\",\"settled\":false,\"preimage\":null,\"pr\":\"" + pr + "\"}\n");
  EXPECT_TRUE(logs.has(exec::kCancelledText));
}

TEST_F(PayFlow, TestInvoiceAndLabel) {
  Params alice = GetName(runtime(), "alice", "example.com").value();
  LogCapture logs;
  // Passing a PIN gives the invoice a readable description in place of a hash, so descriptionHash
  // must be empty.
  auto pr = exec::runToEnd(makeInvoiceAsync(runtime(), alice, 1000, std::string("the-pin"), "", nullptr));
  ASSERT_TRUE(pr.has_value());
  auto inv = ln::decodeBolt11(*pr);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->description, "example.com's PIN for 'alice@example.com' lightning address: the-pin");
  EXPECT_EQ(inv->descriptionHash, "");
  EXPECT_FALSE(logs.has("the-pin"));  // the test invoice's description is not logged
  EXPECT_FALSE(logs.has(*pr));        // nor its BOLT11 text, which carries the description
  EXPECT_TRUE(logs.has("invoice generation"));

  // Sparko takes the label: domain, "/", Unix seconds in lower-case hex.
  auto now = std::time(nullptr);
  ASSERT_TRUE(exec::runToEnd(makeInvoiceAsync(runtime(), GetName(runtime(), "spark", "example.com").value(), 5000,
                                              std::nullopt, "", nullptr)));
  auto reqs = control(fakes_->sparko, "GET", "/__requests");
  // Exactly one request is expected, which holds because SetUp cleared the log of the fakes.
  ASSERT_TRUE(reqs.is_array() && reqs.size() == 1);
  auto body = json::parse(reqs[0]["body"].get<std::string>()).value();
  std::string label = body["params"][1].get<std::string>();
  std::smatch m;
  // regex_match has to cover the whole label, so upper-case digits or trailing text would fail.
  // The captured digits are read in base 16 and may differ from the local clock by up to five
  // seconds.
  ASSERT_TRUE(std::regex_match(label, m, std::regex("example\\.com/([0-9a-f]+)"))) << label;
  EXPECT_LE(std::abs(std::stoll(m[1].str(), nullptr, 16) - now), 5);
}

TEST_F(PayFlow, ZapRequestFromNostrTools) {
  const std::string recipient(64, 'a'), noteId(64, 'c');
  // The second relay is not a websocket address and must be missing from the receipt's relays
  // further down.
  auto zap = nostrToolsZap({{"p", recipient}, {"e", noteId}, {"relays", "wss://relay.one", "ftp://x"}, {"amount", "21000"}},
                           "great post");
  std::string zapText = json::encode(nostr::eventToJson(zap));

  http::ResponseWriter w;
  handleLNURL(w, get("alice", "amount=21000&nostr=" + esc(zapText)));
  auto answer = json::parse(w.body());
  ASSERT_TRUE(answer.has_value()) << w.body();
  auto inv = ln::decodeBolt11((*answer)["pr"].get<std::string>());
  ASSERT_TRUE(inv.has_value());
  // With a zap request the invoice commits to the serialized request and not to the metadata text.
  EXPECT_EQ(inv->descriptionHash, crypto::sha256Hex(serializeZapRequest(zap).value()));

  // The record the watcher gets.
  Result<LNURLPayValuesCustom> st =
      exec::runToEnd(serveLNURLpSecondAsync(runtime(), GetName(runtime(), "alice", "example.com").value(), "alice",
                                            21000, "great post", ZapRequest{zap}, nullptr));
  ASSERT_TRUE(st.has_value()) << st.error().text;
  const auto& rec = *st;
  auto recInv = ln::decodeBolt11(rec.PR).value();
  const nostr::Tag* desc = nostr::findTag(rec.Nip57Receipt, "description");
  ASSERT_NE(desc, nullptr);
  // The receipt's description tag has to hold the very text whose hash is in the invoice,
  // otherwise the two cannot be matched.
  EXPECT_EQ(Nip57DescriptionHash((*desc)[1]), recInv.descriptionHash);
  EXPECT_EQ(rec.Nip57ReceiptRelays, std::vector<std::string>{"wss://relay.one"});
  EXPECT_EQ(rec.Sender, "@" + nostr::encodeNpub(zap.pubkey).value());
  EXPECT_EQ(rec.Note, "@" + nostr::encodeNote(noteId).value());
  EXPECT_EQ(rec.Comment, "great post");
  EXPECT_EQ(rec.ParsedInvoice.paymentHash, recInv.paymentHash);

  // nostr-tools accepts the receipt's signature and its zap request.
  std::string receipt = json::encode(nostr::eventToJson(rec.Nip57Receipt));
  std::string out = runNode("", receipt, {}, R"(
    import { readFileSync } from 'node:fs';
    import { verifyEvent } from 'nostr-tools/pure';
    import { validateZapRequest } from 'nostr-tools/nip57';
    const r = JSON.parse(readFileSync(process.env.HG_IN, 'utf8'));
    const d = r.tags.find(t => t[0] === 'description')[1];
    console.log(JSON.stringify({ sig: verifyEvent(r), zap: validateZapRequest(d) }));
  )").value_or("");
  // validateZapRequest returns null when it finds no error, so null is the good outcome.
  EXPECT_EQ(out, "{\"sig\":true,\"zap\":null}\n");
}

TEST_F(PayFlow, ConcurrentCallbacksKeepTheirOwnValues) {
  const std::string recipient(64, 'a');
  std::vector<nostr::Event> zaps;
  for (int i = 0; i < 8; i++) {
    // The note ids differ only in their last digit, 0 to 7, and the relay names in their number,
    // so a value that leaks from one call into another shows up.
    std::string id = std::string(63, 'd') + static_cast<char>('0' + i);
    zaps.push_back(nostrToolsZap({{"p", recipient}, {"e", id}, {"relays", "wss://r" + std::to_string(i)}}, "z"));
  }
  Params alice = GetName(runtime(), "alice", "example.com").value();
  Params carol = GetName(runtime(), "carol", "example.com").value();
  // The slots are sized in advance and start as failures. Each thread writes only its own slot, so
  // no lock is needed, and a slot that was never filled is reported as "not run".
  std::vector<Result<LNURLPayValuesCustom>> zapOut(zaps.size(), fail("not run")), plainOut(zaps.size(), fail("not run"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < zaps.size(); i++) {
    // The index is captured by value, since the loop variable moves on while the thread runs.
    threads.emplace_back([&, i] {
      zapOut[i] =
          exec::runToEnd(serveLNURLpSecondAsync(runtime(), alice, "alice", 21000, "", ZapRequest{zaps[i]}, nullptr));
    });
    threads.emplace_back([&, i] {
      plainOut[i] = exec::runToEnd(serveLNURLpSecondAsync(runtime(), carol, "carol", 3000, "", std::nullopt, nullptr));
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < zaps.size(); i++) {
    ASSERT_TRUE(zapOut[i].has_value()) << zapOut[i].error().text;
    const auto& z = *zapOut[i];
    EXPECT_EQ(z.Nip57ReceiptRelays, std::vector<std::string>{"wss://r" + std::to_string(i)});
    // The second tag of each request is its "e" tag, whose value is the note id made above.
    EXPECT_EQ(z.Note, "@" + nostr::encodeNote((*zaps[i].tags)[1][1]).value());
    EXPECT_EQ((*nostr::findTag(z.Nip57Receipt, "description"))[1], serializeZapRequest(zaps[i]).value());
    EXPECT_EQ(ln::decodeBolt11(z.PR)->descriptionHash, Nip57DescriptionHash(serializeZapRequest(zaps[i]).value()));
    ASSERT_TRUE(plainOut[i].has_value()) << plainOut[i].error().text;
    const auto& p = *plainOut[i];
    // The plain callbacks ran among the zaps, so an empty receipt, sender and note show that no
    // zap state reached them.
    EXPECT_FALSE(p.Nip57Receipt.tags.has_value());
    EXPECT_TRUE(p.Nip57ReceiptRelays.empty());
    EXPECT_EQ(p.Sender, "");
    EXPECT_EQ(p.Note, "");
  }
}

// Callbacks hanging on one user's backend do not hold up another user's.
TEST_F(PayFlow, HangingBackendDelaysOnlyItsOwnCallbacks) {
  // This test starts fakes of its own, as it makes them hang and then stops them; carol's backend,
  // from the shared set, keeps working.
  Fakes hanging;
  ASSERT_TRUE(hanging.start());
  control(hanging.lnd, "POST", "/__mode", R"({"hang":true})");
  put(user("slow", "lnd", base(hanging.lnd)));

  constexpr int kHanging = 200;
  // Shared ownership keeps the counter alive for callbacks that are still running if a failed
  // assertion ends the test early.
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kHanging; i++) {
    exec::runBlocking([finished] {
      http::ResponseWriter w;
      handleLNURL(w, get("slow", "amount=5000"));
      ++*finished;
    });
  }
  // Wait until every hanging callback has reached the backend.
  for (int i = 0; i < 400; i++) {
    auto reqs = control(hanging.lnd, "GET", "/__requests");
    if (reqs.is_array() && reqs.size() == kHanging) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(control(hanging.lnd, "GET", "/__requests").size(), static_cast<std::size_t>(kHanging));

  http::ResponseWriter w;
  handleLNURL(w, get("carol", "amount=21000"));
  EXPECT_TRUE(w.body().starts_with("{\"status\":\"OK\""));
  // Read right after carol's answer: had any hanging callback already ended, the test would not
  // show that she was served while all 200 were waiting.
  EXPECT_EQ(finished->load(), 0);  // answered while all of them still wait

  hanging.peer.stop();  // the hanging callbacks now fail at once
  for (int i = 0; i < 400 && finished->load() < kHanging; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(finished->load(), kHanging);
}

}  // namespace
}  // namespace hg
