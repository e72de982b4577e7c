// The zap branch in memory: which "nostr" parameters are refused, taken as
// plain payments or accepted (hostile ones included), and the zap values.
#include "lnurl/zap.h"

#include <gtest/gtest.h>

#include "lnurl/lnurl.h"
#include "lnurl/testutil.h"
#include "platform/nostr/nip19.h"

namespace hg {
namespace {

using namespace lnurltest;
using nostr::Tag;

// Sends zap requests through the callback handler, then calls zapValues and zapRelays directly.
// zapRequest builds and signs an event, text makes JSON of it, and the helpers esc and get wrap it
// into a request. The callback tests use a user without a backend, so even an accepted zap ends in
// an error reply; what tells the outcomes apart is the reason in the body and whether the log
// mentions "invoice generation". Each capture lives for one case or block, so its lines come from
// there alone.
const char* kSender = "0000000000000000000000000000000000000000000000000000000000000007";
const char* kServer = "0000000000000000000000000000000000000000000000000000000000000003";
// 64 lower-case hex digits, so that it also passes as the key inside an event coordinate.
const std::string kRecipient(64, 'a');
const std::string kNoteId(64, 'b');

// Signs last, once every signed field is set. A test that needs a broken event changes the
// returned one, whose signature then belongs to the old content.
nostr::Event zapRequest(std::vector<Tag> tags, std::string content = "") {
  nostr::Event e;
  e.kind = 9734;
  e.created_at = 1700000000;
  e.tags = std::move(tags);
  e.content = std::move(content);
  EXPECT_TRUE(nostr::sign(e, kSender).has_value());
  return e;
}
std::string text(const nostr::Event& e) { return json::encode(nostr::eventToJson(e)); }

using ZapCallback = NoBackendUserTest;

TEST_F(ZapCallback, Outcomes) {
  enum Want { Refused, Plain, Zap };
  // Signed with content "hi" and changed afterwards: the signature is well formed but no longer
  // matches. Its log part ends in a newline right after "=", which checks that a mismatch logs no
  // error text.
  auto tampered = zapRequest({{"p", kRecipient}}, "hi");
  tampered.content = "changed";
  auto wrongId = zapRequest({{"p", kRecipient}});
  // Only the id is replaced. The case expects a zap, so acceptance must rest on the signature over
  // the event's fields and not on the id sent along.
  wrongId.id = std::string(64, '0');
  auto badSig = zapRequest({{"p", kRecipient}});
  // Not hex at all, so the signature cannot even be read; this must be a refusal too, not a plain
  // payment.
  badSig.sig = "zz";
  // The brackets are balanced, so this probes deep nesting: it must end as a plain payment like
  // other input that is no event.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  struct Case {
    std::string name, nostr;
    Want want;
    // Empty: no log line is checked for this case.
    std::string logPart;
  } cases[] = {
      {"tampered", text(tampered), Refused, "\"Nostr NIP-57 zap event signature invalid: \"=\n"},
      {"bad sig hex", text(badSig), Refused, "\"Nostr NIP-57 zap event signature invalid: \"="},
      {"no tags", text(zapRequest({})), Refused, "\"Nostr NIP-57 zap event validation error \"="},
      {"no p tag", text(zapRequest({{"relays", "wss://r"}, {"amount", "21000"}})), Refused,
       "\"Nostr NIP-57 zap event validation error \"="},
      {"pubkey tag counts", text(zapRequest({{"pubkey", kRecipient}})), Zap, ""},
      {"wrong id", text(wrongId), Zap, ""},
      {"not json", "{nope", Plain, "\"Couldn't parse nostr event: \"="},
      {"deep", deep, Plain, "\"Couldn't parse nostr event: \"="},
      {"tags not texts",
       R"({"id":"","pubkey":"","created_at":1,"kind":9734,"tags":[[1,{"a":2}]],"content":"","sig":""})", Plain,
       "\"Couldn't parse nostr event: \"="},
      {"one megabyte", text(zapRequest({{"p", kRecipient}}, std::string(1 << 20, 'z'))), Zap, ""},
  };
  for (auto& c : cases) {
    LogCapture logs;
    http::ResponseWriter w;
    // The JSON is percent-encoded because its quotes, braces and any "&" or "+" would otherwise
    // not survive the query string.
    handleLNURL(w, get("nob", "amount=21000&nostr=" + esc(c.nostr)));
    // LNURL errors travel in the body, so a refusal has status 200 as well.
    EXPECT_EQ(w.status(), 200) << c.name;
    // No invoice was made in any of these cases, so no work may be left to run after the reply.
    EXPECT_TRUE(w.takeAfterWrite().empty()) << c.name;
    if (!c.logPart.empty()) {
      EXPECT_TRUE(logs.has(c.logPart)) << c.name;
    }
    switch (c.want) {
      case Refused:
        EXPECT_TRUE(w.body().starts_with("{\"status\":\"ERROR\",\"reason\":\"invalid zap request: ")) << c.name;
        // The refusal must come before any attempt to make an invoice.
        EXPECT_FALSE(logs.has("invoice generation")) << c.name;
        break;
      case Plain:
        EXPECT_TRUE(logs.has("\"Regular Invoice\"=\"Not an NIP57 event\"")) << c.name;
        EXPECT_TRUE(logs.has("invoice generation")) << c.name;
        break;
      case Zap:
        // Plain and Zap both reach invoice generation; the missing "Regular Invoice" line is what
        // tells a zap from a plain payment.
        EXPECT_FALSE(logs.has("Regular Invoice")) << c.name;
        EXPECT_TRUE(logs.has("invoice generation")) << c.name;
        EXPECT_TRUE(w.body().find("Couldn't create invoice.") != std::string::npos) << c.name;
        break;
    }
  }
}

// The rules a zap request must keep for the callback's amount (21000 msat
// here); each refusal names its rule and asks no backend.
TEST_F(ZapCallback, RulesOfTheRequest) {
  // Kind, key and d tag of a coordinate that passes; cases below reuse it with more colons in the
  // d tag.
  const std::string article = "30023:" + kRecipient + ":my-article";
  const std::string kAmount = "invalid zap request: its amount tag must equal the amount parameter";
  const std::string kTwoP = "invalid zap request: it must have only one p tag";
  const std::string kTwoE = "invalid zap request: it must have at most one e tag";
  const std::string kCoordinate = "invalid zap request: its a tag must be an event coordinate";
  struct Case {
    std::string name;
    std::vector<Tag> tags;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"amount equal", {{"p", kRecipient}, {"amount", "21000"}}, ""},
      {"amount differs", {{"p", kRecipient}, {"amount", "1000"}}, kAmount},
      {"amount as +21000", {{"p", kRecipient}, {"amount", "+21000"}}, kAmount},
      {"amount without value", {{"p", kRecipient}, {"amount"}}, kAmount},
      {"amounts prefix is no amount tag", {{"p", kRecipient}, {"amounts", "1"}}, ""},
      {"two p tags", {{"p", kRecipient}, {"p", kRecipient}}, kTwoP},
      {"p and a pubkey tag", {{"p", kRecipient}, {"pubkey", kRecipient}}, ""},
      {"one e tag", {{"p", kRecipient}, {"e", kNoteId}}, ""},
      {"two e tags", {{"p", kRecipient}, {"e", kNoteId}, {"e", kNoteId}}, kTwoE},
      {"article", {{"p", kRecipient}, {"a", article}}, ""},
      {"replaceable, empty d", {{"p", kRecipient}, {"a", "10002:" + kRecipient + ":"}}, ""},
      {"d with colons", {{"p", kRecipient}, {"a", article + ":part:2"}}, ""},
      {"no d part", {{"p", kRecipient}, {"a", "30023:" + kRecipient}}, kCoordinate},
      {"kind not a number", {{"p", kRecipient}, {"a", "x:" + kRecipient + ":d"}}, kCoordinate},
      {"signed kind", {{"p", kRecipient}, {"a", "+30023:" + kRecipient + ":d"}}, kCoordinate},
      {"upper-case key", {{"p", kRecipient}, {"a", "30023:" + std::string(64, 'A') + ":d"}}, kCoordinate},
      {"short key", {{"p", kRecipient}, {"a", "30023:abc:d"}}, kCoordinate},
      {"a without value", {{"p", kRecipient}, {"a"}}, kCoordinate},
  };
  for (auto& c : cases) {
    LogCapture logs;
    http::ResponseWriter w;
    handleLNURL(w, get("nob", "amount=21000&nostr=" + esc(text(zapRequest(c.tags)))));
    // An accepted request gets as far as the missing backend. Comparing the whole body means that
    // a refusal by any zap rule would fail the case.
    if (c.reason.empty()) {
      EXPECT_EQ(w.body(), "{\"status\":\"ERROR\",\"reason\":\"Couldn't create invoice.\"}\n") << c.name;
      continue;
    }
    // The exact reason matters: a request refused by a different rule than the one meant would
    // otherwise pass unnoticed.
    EXPECT_EQ(w.body(), "{\"status\":\"ERROR\",\"reason\":\"" + c.reason + "\"}\n") << c.name;
    EXPECT_FALSE(logs.has("invoice generation")) << c.name;
  }
}

TEST_F(ZapCallback, ZapContentIsTheCommentUnlessOneIsGiven) {
  auto zap = zapRequest({{"p", kRecipient}}, "hi");
  {
    LogCapture logs;
    http::ResponseWriter w;
    handleLNURL(w, get("nob", "amount=21000&nostr=" + esc(text(zap))));
    EXPECT_TRUE(logs.has("DBG Comment \"NIP57 Comment received\"=hi"));
    // The opening quote is part of the pattern: without it, the "NIP57 Comment received" line
    // expected above would match as well.
    EXPECT_FALSE(logs.has("\"Comment received\"="));
  }
  {
    LogCapture logs;
    http::ResponseWriter w;
    // Both texts are present here, "hi" in the event and "yo" in the query; the parameter must
    // win.
    handleLNURL(w, get("nob", "amount=21000&comment=yo&nostr=" + esc(text(zap))));
    EXPECT_TRUE(logs.has("DBG Comment \"Comment received\"=yo"));
  }
}

TEST(ZapValues, SenderNoteAndReceipt) {
  ScopedRuntime scope([](Runtime& rt) { initNostrIdentity(rt, kServer); });
  // Derived from the signing key, as the expected sender is the event's public key in npub form.
  auto npub = nostr::encodeNpub(nostr::publicKeyHex(kSender).value()).value();
  auto note = nostr::encodeNote(kNoteId).value();
  const std::string anon = "anonymous Zapper \xF0\x9F\xA4\x99";
  // An id that cannot be encoded is shown as sent ("@not-hex"), a missing one as a bare "@". An
  // anon tag hides the sender only when its content is absent or empty.
  struct Case {
    std::vector<Tag> extra;
    std::string sender, note;
  } cases[] = {
      {{}, "@" + npub, ""},
      {{{"e", kNoteId}}, "@" + npub, "@" + note},
      {{{"e", "not-hex"}}, "@" + npub, "@not-hex"},
      {{{"e"}}, "@" + npub, "@"},
      {{{"anon"}}, anon, ""},
      {{{"anon", ""}}, anon, ""},
      {{{"anon", "encrypted"}}, "@" + npub, ""},
  };
  for (auto& c : cases) {
    std::vector<Tag> tags{{"p", kRecipient}};
    tags.insert(tags.end(), c.extra.begin(), c.extra.end());
    auto v = zapValues("lnbc1x", zapRequest(tags), runtime().nostrPrivkeyHex);
    EXPECT_EQ(v.sender, c.sender);
    EXPECT_EQ(v.note, c.note);
    // The empty event has no tags, so this tells a real receipt from the fallback. 9735 is the
    // receipt kind of NIP-57, 9734 that of the request.
    ASSERT_TRUE(v.receipt.tags.has_value());
    EXPECT_EQ(v.receipt.kind, 9735);
  }
  // Without a usable server key the receipt is the empty event, and one
  // error line says so.
  scope.edit([](Runtime& rt) { initNostrIdentity(rt, ""); });
  // Begins after the server key is taken away, so the count of error lines covers only the calls
  // below.
  LogCapture logs;
  auto v = zapValues("lnbc1x", zapRequest({{"p", kRecipient}}), runtime().nostrPrivkeyHex);
  EXPECT_FALSE(v.receipt.tags.has_value());
  std::vector<std::string> errors;
  for (auto& l : logs.lines())
    if (l.starts_with("ERR")) errors.push_back(l);
  // Must stop the test on failure, since the next line reads errors[0].
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("ERR no zap receipt made: the invoice goes out without one error="));
  // The sender does not depend on the receipt and is filled in without one.
  EXPECT_EQ(v.sender, "@" + npub);
}

TEST(ZapValues, RelaysAreCappedAndOnlyWebSockets) {
  // The http URL must be dropped without using up a place, and the upper-case scheme accepted with
  // its spelling kept.
  Tag relays{"relays", "http://127.0.0.1:22", "WSS://Upper.example", "ws://plain"};
  for (int i = 0; i < 500; i++) relays.push_back("wss://r" + std::to_string(i) + ".example");
  auto got = zapRelays(zapRequest({{"p", kRecipient}, relays}));
  ASSERT_EQ(got.size(), kMaxZapRelays);
  EXPECT_EQ(got[0], "WSS://Upper.example");
  EXPECT_EQ(got[1], "ws://plain");
  EXPECT_EQ(got[2], "wss://r0.example");
  // Two URLs from the first line plus r0 to r47 make the 50 that are kept; r48 and later are cut
  // off.
  EXPECT_EQ(got.back(), "wss://r47.example");
  // A request without a relays tag gives an empty list, not a failure.
  EXPECT_TRUE(zapRelays(zapRequest({{"p", kRecipient}})).empty());
}

}  // namespace
}  // namespace hg
