/*
 * Exercises a Nostr Wallet Connect client from its URI parser up to live requests. The first tests
 * call the parser, the backend selection and the wire readers directly. The others start a
 * RelayPeer and an NWCWallet attached to it, send requests through nwcInvoice, nwcLookupInvoice or
 * nwcWatchPayment, and read the wallet's control routes to see what arrived. The relay has to
 * exist first, because the wallet is started with its URL. Tests that need the relay to vanish
 * keep it in an optional, so that it can be destroyed while a request waits.
 */
#include "backends/nwc.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "backends/backend.h"
#include "backends/nwc_testing.h"
#include "backends/nwcuri.h"
#include "backends/nwcwire.h"
#include "platform/crypto/crypto.h"
#include "platform/httpc/client.h"
#include "platform/ln/bolt11.h"
#include "platform/nostr/event.h"

namespace hg {
namespace {

using namespace std::chrono_literals;
using testing::RelayPeer;

// Both keys are in lower case because parsed results are compared with them directly, even when
// the URI spelled them in upper case.
const std::string kWallet = "b889ff5b1513b641e2a139f661a661364979c5beee91842f8f0ef42ab558e9d4";
const std::string kSecret = "71ac6f7ef38a118979dbd1d0d98047e6a6f982fcaa7c5489f6f73271dfb30698";

// The cast to unsigned char matters: toupper is undefined for a negative char value.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Asks for 21000 msat (21 sat). The description is passed as text in both modes; with hash set,
// nwcMakeInvoiceRequest sends its SHA-256 instead. SecretNeverReachesTheRelay searches for part of
// the default text, so a new default must be changed there too.
LNParams invoiceRequest(const NWCParams& b, bool hash, const std::string& description = "PIN text 1234") {
  LNParams p;
  p.Backend = b;
  p.Msatoshi = 21000;
  p.Description = description;
  p.UseDescriptionHash = hash;
  return p;
}

TEST(NWCURI, ParsesWhatWalletsHandOut) {
  // One relay is percent-encoded and the other plain; both must come out decoded and in the order
  // given, with lud16 ignored.
  auto p = parseNWCURI("nostr+walletconnect://" + kWallet +
                       "?relay=wss%3A%2F%2Frelay.example.com%2Fv1&relay=ws://10.0.0.1:7000&secret=" + kSecret +
                       "&lud16=me%40example.com");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->WalletPubkey, kWallet);
  EXPECT_EQ(p->Secret, kSecret);
  // The client's public key is not in the URI, so it must have been derived from the secret.
  EXPECT_EQ(p->ClientPubkey, *nostr::publicKeyHex(kSecret));
  EXPECT_EQ(p->Relays, (std::vector<std::string>{"wss://relay.example.com/v1", "ws://10.0.0.1:7000"}));
  // Upper-case hex and scheme are read as the same key.
  auto shouted =
      parseNWCURI("NOSTR+WALLETCONNECT://" + upper(kWallet) + "?relay=wss://r.example&secret=" + upper(kSecret));
  ASSERT_TRUE(shouted);
  EXPECT_EQ(shouted->WalletPubkey, kWallet);
  EXPECT_EQ(shouted->Secret, kSecret);
}

TEST(NWCURI, RefusalsNameWhatIsWrongAndNeverTheSecret) {
  const std::string w = "nostr+walletconnect://" + kWallet;
  const std::string s = "&secret=" + kSecret;
  // Six relays, one more than kMaxNWCRelays allows.
  const std::string r6 =
      "relay=wss://a.example&relay=wss://b.example&relay=wss://c.example&relay=wss://d.example&"
      "relay=wss://e.example&relay=wss://f.example";
  const std::string prefix = "invalid Nostr Wallet Connect URI: ";
  // Each row breaks one rule, except the bare URI, which lacks both secret and relay and so shows
  // that the secret is checked first. 63 letters plus "g" have the right length but a wrong digit;
  // 64 times "f" is valid hex, yet above the curve's field prime and so no public key.
  const struct {
    std::string uri, error;
  } cases[] = {
      {"", "it must start with nostr+walletconnect://"},
      {"https://" + kWallet + "?relay=wss://r.example" + s, "it must start with nostr+walletconnect://"},
      {"nostr+walletconnect://abc?relay=wss://r.example" + s, "the wallet service public key must be 64 hex digits"},
      {"nostr+walletconnect://" + std::string(63, 'a') + "g?relay=wss://r.example" + s,
       "the wallet service public key must be 64 hex digits"},
      {"nostr+walletconnect://" + std::string(64, 'f') + "?relay=wss://r.example" + s,
       "the wallet service public key is not a valid public key"},
      {w + "?relay=wss://r.example", "the secret is missing"},
      {w + "?relay=wss://r.example&secret=" + kSecret.substr(2), "the secret must be 64 hex digits"},
      {w + "?relay=wss://r.example&secret=" + std::string(64, '0'), "the secret is not a valid private key"},
      {w + "?relay=wss://r.example" + s + s, "the secret is given more than once"},
      {w + "?secret=" + kSecret, "no relay is given"},
      {w, "the secret is missing"},
      {w + "?relay=https://r.example" + s, "relay \"https://r.example\" is not a ws:// or wss:// URL"},
      {w + "?relay=wss://" + s, "relay \"wss://\" is not a valid URL"},
      {w + "?relay=wss%3A%2F%2Fr.example%zz" + s, "a relay is not correctly percent-encoded"},
      {w + "?" + r6 + s, "at most 5 relays are allowed"},
  };
  for (const auto& c : cases) {
    auto p = parseNWCURI(c.uri);
    ASSERT_FALSE(p) << c.uri;
    EXPECT_EQ(p.error().text, prefix + c.error) << c.uri;
    // Checked for each row, including those whose message quotes a relay taken from the same URI.
    EXPECT_EQ(p.error().text.find(kSecret), std::string::npos);
  }
}

TEST(NWCURI, KindNwcIsABackendWithoutCertOrProxy) {
  Params rec;
  rec.Kind = "nwc";
  // For this kind Key holds the whole connection URI. The relay's .onion host must not make isTor
  // true.
  rec.Key = "nostr+walletconnect://" + kWallet + "?relay=wss://x.onion&secret=" + kSecret;
  auto b = backendFor(rec);
  ASSERT_TRUE(b && std::holds_alternative<NWCParams>(*b));
  EXPECT_EQ(backendKind(*b), "nwc");
  EXPECT_FALSE(isTor(*b));
  EXPECT_EQ(getCert(*b), "");
  // Without secret and relay the URI does not parse, and then there is no backend at all.
  rec.Key = "nostr+walletconnect://" + kWallet;
  EXPECT_FALSE(backendFor(rec));
  rec.Kind = "NWC";
  EXPECT_FALSE(backendFor(rec));
}

TEST(NWCWire, AnswersErrorsAndPayments) {
  // A whole number of seconds is printed in s (10000 ms gives 10 s); 300 ms is not, so it stays in
  // ms.
  EXPECT_EQ(nwcNoAnswerText(kNWCTimeout), "nwc: no answer from the wallet within 10 s");
  EXPECT_EQ(nwcNoAnswerText(300ms), "nwc: no answer from the wallet within 300 ms");
  // The null result beside the error must not matter: the error is looked at first.
  EXPECT_EQ(
      readNWCAnswer(R"({"result_type":"make_invoice","error":{"code":"RESTRICTED","message":"no"},"result":null})",
                    "make_invoice")
          .error()
          .text,
      "nwc: the wallet answered RESTRICTED: no");
  EXPECT_EQ(readNWCAnswer("[1]", "make_invoice").error().text,
            "nwc: the wallet's answer to make_invoice is not a JSON object");
  // The result is a valid object here, so the wrong result_type alone causes the refusal.
  EXPECT_EQ(readNWCAnswer(R"({"result_type":"pay_invoice","result":{}})", "make_invoice").error().text,
            "nwc: the wallet answered pay_invoice to make_invoice");
  // An error member that is null counts as no error.
  EXPECT_EQ(nwcInvoiceOf(*readNWCAnswer(R"({"result_type":"make_invoice","error":null,"result":{"invoice":"lnbc1x"}})",
                                        "make_invoice"))
                .value_or("?"),
            "lnbc1x");
  // With a state, the state decides; in the third row there is none, so the settle time does. In
  // the last row settled_at is text, not an integer, and is dropped.
  const struct {
    std::string result;
    bool paid;
    std::optional<int64_t> settledAt;
  } payments[] = {
      {R"({"state":"settled","settled_at":1700000000,"preimage":"ab"})", true, 1700000000},
      {R"({"state":"pending"})", false, std::nullopt},
      {R"({"settled_at":1700000001})", true, 1700000001},
      {R"({"state":"expired","settled_at":"soon"})", false, std::nullopt},
  };
  for (const auto& c : payments) {
    auto p = readNWCPayment(*json::parse(c.result));
    EXPECT_EQ(p.paid, c.paid) << c.result;
    EXPECT_EQ(p.settledAt, c.settledAt) << c.result;
  }
}

// Each offer of the wallet's info event decides the encryption of requests.
TEST(NWCWallet, MakesInvoicesWithTheOfferedEncryption) {
  RelayPeer relay;
  ASSERT_NE(relay.port(), 0);
  // tagged says whether the request must carry an encryption tag. A wallet that offers nothing is
  // treated like a NIP-04 one, and neither gets the tag.
  const struct {
    std::string offer, encryption;
    bool tagged;
  } offers[] = {{"nip44", "nip44", true}, {"nip04", "nip04", false}, {"none", "nip04", false}};
  for (const auto& o : offers) {
    // A new wallet for each offer, so the counts of two invoices and two requests below belong to
    // this round only.
    testing::NWCWallet w;
    ASSERT_TRUE(w.start({"--relay=" + relay.url(), "--offer=" + o.offer}));
    auto plain = nwcInvoice(w.params(), invoiceRequest(w.params(), false), runtime().s);
    ASSERT_TRUE(plain) << o.offer << ": " << plain.error().text;
    auto hashed = nwcInvoice(w.params(), invoiceRequest(w.params(), true, "[[\"text/plain\",\"x\"]]"), runtime().s);
    ASSERT_TRUE(hashed) << o.offer << ": " << hashed.error().text;

    auto invoices = w.get("/__invoices");
    ASSERT_EQ(invoices.size(), 2u);
    EXPECT_EQ(*plain, invoices[0]["bolt11"].get<std::string>());  // unchanged
    EXPECT_EQ(*hashed, invoices[1]["bolt11"].get<std::string>());
    // The hash is read out of the signed invoice, so this covers the whole way from the
    // description to the wallet and back.
    EXPECT_EQ(ln::decodeBolt11(*hashed)->descriptionHash, crypto::sha256Hex("[[\"text/plain\",\"x\"]]"));
    EXPECT_EQ(ln::decodeBolt11(*plain)->description, "PIN text 1234");

    auto requests = w.get("/__requests");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      EXPECT_EQ(r["encryption"], o.encryption) << o.offer;
      EXPECT_EQ(r["kind"], 23194);
      // JSON arrays compare element by element, so the order counts: the p tag first, then the
      // encryption tag.
      json::Value tags = json::Value::array({json::Value::array({"p", w.params().WalletPubkey})});
      if (o.tagged) tags.push_back(json::Value::array({"encryption", "nip44_v2"}));
      EXPECT_EQ(r["tags"], tags) << o.offer;
    }
    // The body is compared as text, which also fails on an extra member, an amount converted from
    // msat, or a changed kNWCInvoiceExpiry.
    EXPECT_EQ(requests[0]["body"].dump(),
              R"({"method":"make_invoice","params":{"amount":21000,"description":"PIN text 1234","expiry":3600}})");
    // In hash mode the description itself must be absent and only its digest sent.
    EXPECT_EQ(
        requests[1]["body"]["params"].dump(),
        json::Value::object(
            {{"amount", 21000}, {"description_hash", crypto::sha256Hex("[[\"text/plain\",\"x\"]]")}, {"expiry", 3600}})
            .dump());
  }
}

TEST(NWCWallet, WalletFailuresBecomeClearBackendErrors) {
  RelayPeer relay;
  testing::NWCWallet w;
  ASSERT_TRUE(w.start({"--relay=" + relay.url()}));
  // An empty error marks the case that must succeed. The garbage answer contains no "?iv=", so
  // nwcOpen takes it for NIP-44, and that is why the expected message speaks of nip44.
  const struct {
    std::string mode, error;
  } cases[] = {
      {R"({"error":{"code":"RESTRICTED","message":"make_invoice is not allowed"}})",
       "nwc: the wallet answered RESTRICTED: make_invoice is not allowed"},
      {R"({"error":{"code":"UNAUTHORIZED","message":"no wallet connected"}})",
       "nwc: the wallet answered UNAUTHORIZED: no wallet connected"},
      {R"({"garbage":true})", "nwc: cannot read the wallet's answer: nip44: invalid base64"},
      // Another key's answer naming the request is not the wallet's: ignored.
      {R"({"impostor":true})", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(w.post("/__mode", c.mode));
    auto r = nwcInvoice(w.params(), invoiceRequest(w.params(), false), runtime().s);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.mode << ": " << r.error().text;
      EXPECT_TRUE(r->starts_with("lnbc")) << *r;
    } else {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// A silent wallet's request fails at its time-out; while another silent
// wallet's request waits, a third wallet on the same relay is answered (a
// waiting request holds no thread of the relay loop).
TEST(NWCWallet, SilentWalletTimesOutWithoutHoldingOthers) {
  // An optional, so that reset() can take the relay away while a request is still waiting.
  std::optional<RelayPeer> relay(std::in_place);
  testing::NWCWallet held, brief, fine;
  for (auto* w : {&held, &brief}) {
    ASSERT_TRUE(w->start({"--relay=" + relay->url()}));
    ASSERT_TRUE(w->post("/__mode", R"({"silent":true})"));
  }
  ASSERT_TRUE(fine.start({"--relay=" + relay->url()}));
  // The time-out is not part of the URI, so it is set on a copy of the parsed record.
  NWCParams heldParams = held.params();
  heldParams.Timeout = 120s;  // ends only when the relay goes
  // nwcInvoice blocks its caller, hence the separate thread. The future is declared after
  // heldParams and joins the thread when destroyed, so the captured reference stays valid.
  auto waiting = std::async(std::launch::async,
                            [&] { return nwcInvoice(heldParams, invoiceRequest(heldParams, false), runtime().s); });

  NWCParams briefParams = brief.params();
  briefParams.Timeout = 300ms;
  auto r = nwcInvoice(briefParams, invoiceRequest(briefParams, false), runtime().s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "nwc: no answer from the wallet within 300 ms");
  // Callers can tell a silent wallet from a lost relay by this kind; the relay tests below expect
  // any other.
  EXPECT_EQ(r.error().kind, Error::Kind::Timeout);

  auto other = nwcInvoice(fine.params(), invoiceRequest(fine.params(), false), runtime().s);
  ASSERT_TRUE(other) << other.error().text;
  // Waits up to 200 times 50 ms, or 10 s, since nothing else tells when the held request has
  // arrived.
  for (int i = 0; i < 200 && held.get("/__requests").empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(held.get("/__requests").size(), 1u);  // it has the request and stays silent
  // A zero wait only asks whether the request is still pending. It must be asked before the relay
  // is reset, which ends the request.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  relay.reset();
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  // Had the request run to its 120 s limit, the kind would be Timeout; another kind shows that the
  // closing relay ended it.
  EXPECT_NE(ended.error().kind, Error::Kind::Timeout) << ended.error().text;
}

TEST(NWCWallet, RelayDroppingMidRequestFailsAtOnce) {
  std::optional<RelayPeer> relay(std::in_place);
  testing::NWCWallet w;
  ASSERT_TRUE(w.start({"--relay=" + relay->url()}));
  ASSERT_TRUE(w.post("/__mode", R"({"holdFor":60000})"));
  auto waiting = std::async(std::launch::async,
                            [&] { return nwcInvoice(w.params(), invoiceRequest(w.params(), false), runtime().s); });
  // Once the wallet holds the request, the relay goes away.
  for (int i = 0; i < 200 && w.get("/__requests").empty(); ++i) std::this_thread::sleep_for(50ms);
  // The relay may go only after the wallet has the request; earlier, the failure could be one of
  // connecting, with a different text.
  ASSERT_EQ(w.get("/__requests").size(), 1u);
  relay.reset();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("nwc: relay connection closed: ws://127.0.0.1:")) << r.error().text;
  // The default limit of 10 s applies here, so this kind separates the lost connection from an
  // expired wait.
  EXPECT_NE(r.error().kind, Error::Kind::Timeout);
}

// A relay that cannot be reached, drops the connection, floods it with an
// oversized message, or that the address rule of a public instance forbids:
// the failure names it, at once.
TEST(NWCWallet, FailingOrForbiddenRelayIsNamed) {
  RelayPeer relay, dropping({"--mode=drop"}), huge({"--mode=huge"});
  // Nothing is expected to listen on port 1, so connecting itself fails. The other two relays
  // accept the connection and lose it later, hence the different wording.
  const struct {
    std::string relay, error;
  } cases[] = {
      {"ws://127.0.0.1:1", "nwc: cannot reach any relay of the wallet: ws://127.0.0.1:1: "},
      {dropping.url(), "nwc: relay connection closed: " + dropping.url() + ": "},
      {huge.url(), "nwc: relay connection closed: " + huge.url() + ": "},
  };
  for (const auto& c : cases) {
    testing::NWCWallet w;
    // The wallet runs on the working relay while its URI names the failing one, so only the client
    // meets the failure.
    ASSERT_TRUE(w.start({"--relay=" + relay.url(), "--uri-relay=" + c.relay}));
    auto r = nwcInvoice(w.params(), invoiceRequest(w.params(), false), runtime().s);
    ASSERT_FALSE(r) << c.relay;
    // Only the beginning is compared, as the reason after the relay's URL comes from the
    // connection and may vary.
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    EXPECT_NE(r.error().kind, Error::Kind::Timeout) << r.error().text;
  }

  testing::NWCWallet reachable;
  ASSERT_TRUE(reachable.start({"--relay=" + relay.url()}));
  // This relay works and is on the loopback address, so the address rule is the only cause left
  // for a refusal. The setting reaches the client through runtime().s, read after this line.
  ScopedRuntime blocking([](Runtime& rt) { rt.s.BlockPrivateAddresses = true; });
  auto refused = nwcInvoice(reachable.params(), invoiceRequest(reachable.params(), false), runtime().s);
  ASSERT_FALSE(refused);
  const std::string hostPort = relay.url().substr(5);
  EXPECT_EQ(refused.error().text,
            "nwc: cannot reach any relay of the wallet: " + relay.url() + ": destination address not allowed");
  // The refusal must come before anything is sent.
  EXPECT_TRUE(reachable.get("/__requests").empty());
}

// Both ways of learning of a payment: the lookup (with settle time and
// preimage) and the notification.
TEST(NWCWallet, LookupAndNotificationReportThePayment) {
  RelayPeer relay;
  testing::NWCWallet w;
  ASSERT_TRUE(w.start({"--relay=" + relay.url()}));
  auto bolt11 = nwcInvoice(w.params(), invoiceRequest(w.params(), false), runtime().s);
  ASSERT_TRUE(bolt11);
  // The payment hash links the steps: lookup, watch and settlement all name the invoice by it.
  const std::string hash = ln::decodeBolt11(*bolt11)->paymentHash;
  // The callback runs on the relay loop thread and refers to the local promise; get() keeps that
  // promise alive until the callback has delivered.
  auto lookup = [&] {
    std::promise<Result<NWCPayment>> done;
    nwcLookupInvoice(w.params(), hash, runtime().s, [&](Result<NWCPayment> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  };
  auto before = lookup();
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_FALSE(before->paid);

  // Declared before handle and so destroyed after it: the watch ends while the promise its
  // callback uses still exists. A promise takes one value, so the callback may run only once.
  std::promise<NWCPayment> notified;
  auto handle = nwcWatchPayment(w.params(), hash, runtime().s, [&](const NWCPayment& p) { notified.set_value(p); });
  // The watch's subscription is in place once a request has been answered
  // after it (the relay handles one connection's messages in order).
  ASSERT_TRUE(lookup());
  ASSERT_TRUE(w.post("/__settle/" + hash, ""));
  auto note = notified.get_future();
  // A bounded wait, so a lost notification fails the test instead of hanging it.
  ASSERT_EQ(note.wait_for(10s), std::future_status::ready);
  auto invoices = w.get("/__invoices");
  auto n = note.get();
  EXPECT_EQ(n.paymentHash, hash);
  EXPECT_EQ(n.preimage, invoices[0]["preimage"].get<std::string>());
  EXPECT_EQ(n.settledAt, invoices[0]["settled_at"].get<int64_t>());

  // The lookup must now agree with the notification, both being compared with the wallet's own
  // record.
  auto after = lookup();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->paid);
  EXPECT_EQ(after->preimage, invoices[0]["preimage"].get<std::string>());
  EXPECT_EQ(after->settledAt, invoices[0]["settled_at"].get<int64_t>());
}

// The secret signs and encrypts; it never travels, not even in a request.
TEST(NWCWallet, SecretNeverReachesTheRelay) {
  RelayPeer relay;
  testing::NWCWallet w;
  ASSERT_TRUE(w.start({"--relay=" + relay.url()}));
  ASSERT_TRUE(nwcInvoice(w.params(), invoiceRequest(w.params(), false), runtime().s));
  auto requests = w.get("/__requests");
  ASSERT_EQ(requests.size(), 1u);
  const std::string wire = requests[0]["event"].dump();
  // Finding the public key shows that this is the client's event and that the search works, which
  // gives the two absence checks below their meaning.
  EXPECT_NE(wire.find(w.params().ClientPubkey), std::string::npos);
  EXPECT_EQ(wire.find(w.secret()), std::string::npos);
  EXPECT_EQ(wire.find("PIN text"), std::string::npos);
}

}  // namespace
}  // namespace hg
