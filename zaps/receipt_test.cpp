/*
 * Builds zap requests, turns them into receipts and compares the resulting events tag by tag, with
 * real signing and signature verification rather than stubs. A request is signed with one key and
 * its receipt with another, so a mix-up of sender and server shows. The server key is placed in
 * the runtime for a scope and read back from there for each call. The serialised request matters
 * most: it becomes the receipt's description, whose hash ties the receipt to the invoice.
 */
#include "zaps/receipt.h"

#include <ctime>

#include <gtest/gtest.h>

#include "lnurl/lnurl.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "tests/support/node_peer.h"

namespace hg {
namespace {

const std::string kServerSk = "6b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";
const std::string kSenderSk = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
const std::string kR = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
const std::string kN = "46fcbe3065eaf1ae7811465924e48923363ff3f526bd6f73d7c184b16bd8ce4d";

nostr::Event zapRequest(std::vector<nostr::Tag> tags) {
  nostr::Event e;
  e.kind = 9734;
  e.created_at = 1700000000;
  // The characters <, > and & make the description depend on the HTML-safe escaping, so the
  // receipt test covers it too.
  e.content = "great <post> & thanks";
  e.tags = std::move(tags);
  EXPECT_TRUE(nostr::sign(e, kSenderSk));
  return e;
}

// The server key k for one scope (not checked: a bad key is a case too).
struct ServerKey : ScopedRuntime {
  // The lambda may move from k by reference because the parameter lives until the constructor
  // ends.
  explicit ServerKey(std::string k) : ScopedRuntime([&](Runtime& rt) { rt.nostrPrivkeyHex = std::move(k); }) {}
};

TEST(Receipt, TagsInOrderSignedByTheServer) {
  ServerKey key(kServerSk);
  struct Case {
    std::vector<nostr::Tag> request;
    std::vector<nostr::Tag> firstAndLast;  // the copied "p" tag, then the "e" and "a" tags if any
  };
  // An "a" tag names an addressable event as kind:pubkey:identifier.
  const std::string article = "30023:" + kR + ":post";
  // Lookups of "p" and "e" match by prefix and take the first hit: in the third case "pubkey"
  // stands before "p", so it is the tag copied, and the second "e" is dropped. In the fourth the
  // request has "a" before "e", yet the receipt puts "e" first.
  const std::vector<Case> cases = {
      {{{"p", kR}, {"e", kN}, {"relays", "wss://a", "wss://b"}, {"amount", "21000"}}, {{"p", kR}, {"e", kN}}},
      {{{"amount", "1000"}, {"p", kR, "wss://hint"}}, {{"p", kR, "wss://hint"}}},
      {{{"pubkey", "x"}, {"p", kR}, {"e", kN, "wss://r", "root"}, {"e", "second"}},
       {{"pubkey", "x"}, {"e", kN, "wss://r", "root"}}},
      // The zapped article: its "a" tag, by exact name ("anon", "amount" are none).
      {{{"anon"}, {"amount", "1"}, {"p", kR}, {"a", article, "wss://r"}, {"e", kN}},
       {{"p", kR}, {"e", kN}, {"a", article, "wss://r"}}},
      {{{"p", kR}, {"a", article}}, {{"p", kR}, {"a", article}}},
  };
  for (const auto& c : cases) {
    nostr::Event req = zapRequest(c.request);
    // The receipt is dated from the clock, so readings on both sides bound created_at without
    // assuming that the second stays the same.
    int64_t before = std::time(nullptr);
    auto receipt = CreateNostrReceipt("lnbc10n1invoice", req, runtime().nostrPrivkeyHex);
    int64_t after = std::time(nullptr);
    ASSERT_TRUE(receipt) << receipt.error().text;
    std::string description = *serializeZapRequest(req);
    std::vector<nostr::Tag> want{c.firstAndLast[0], {"P", req.pubkey}, {"bolt11", "lnbc10n1invoice"},
                                 {"description", description}};
    // The optional tags follow the four fixed ones: the article case gives p, P, bolt11,
    // description, e, a.
    want.insert(want.end(), c.firstAndLast.begin() + 1, c.firstAndLast.end());
    EXPECT_EQ(*receipt->tags, want);
    EXPECT_EQ(receipt->kind, 9735);
    EXPECT_EQ(receipt->content, "");
    EXPECT_EQ(receipt->pubkey, *nostr::publicKeyHex(kServerSk));
    EXPECT_TRUE(receipt->created_at >= before && receipt->created_at <= after);
    EXPECT_EQ(receipt->id, nostr::computeId(*receipt));
    EXPECT_EQ(nostr::verifySignature(*receipt).value_or(false), true);
    // Index 3 is the description tag. The payment watcher compares this same hash with the
    // invoice's description hash and publishes no receipt when they differ.
    EXPECT_EQ(Nip57DescriptionHash((*receipt->tags)[3][1]), crypto::sha256Hex(description));
  }
}

// Dated at payment: a new created_at, a new id, signed again by the server.
TEST(Receipt, DatedAtPayment) {
  ServerKey key(kServerSk);
  auto receipt = CreateNostrReceipt("lnbc10n1invoice", zapRequest({{"p", kR}}), runtime().nostrPrivkeyHex);
  ASSERT_TRUE(receipt) << receipt.error().text;
  const std::string draftId = receipt->id;
  // The date must differ from the draft's: with an equal one datePaidReceipt returns early and the
  // id stays the same.
  ASSERT_TRUE(datePaidReceipt(*receipt, 1800000000, runtime().nostrPrivkeyHex));
  EXPECT_EQ(receipt->created_at, 1800000000);
  EXPECT_NE(receipt->id, draftId);
  EXPECT_EQ(receipt->id, nostr::computeId(*receipt));
  EXPECT_EQ(nostr::verifySignature(*receipt).value_or(false), true);
  EXPECT_EQ(receipt->pubkey, *nostr::publicKeyHex(kServerSk));
}

TEST(Receipt, FailsWithoutKeyOrPTag) {
  // This request has its "p" tag, so a failure in the loop comes from the key alone.
  nostr::Event req = zapRequest({{"p", kR}});
  for (std::string bad : {std::string(), std::string("nothex"), std::string(64, '0')}) {
    ServerKey key(bad);
    EXPECT_FALSE(CreateNostrReceipt("lnbc1", req, runtime().nostrPrivkeyHex)) << bad;
  }
  ServerKey key(kServerSk);
  // The key is good here, and "P" does not stand in for "p", since tag names are case-sensitive.
  EXPECT_FALSE(CreateNostrReceipt("lnbc1", zapRequest({{"e", kN}, {"P", kR}}), runtime().nostrPrivkeyHex));
}

// The serialisation: fixed member order, further members after "sig" in
// arrival order, HTML-safe escaping, and the same text every time.
TEST(Receipt, SerialisationIsStable) {
  // Members arrive shuffled, and "zz" comes before "aa" so that sorting the further members by
  // name would show.
  std::string text =
      R"({"kind":9734,"zz":[1],"content":"a<b>&c \u2028 \"q\"","tags":[["p","r"],["relays","wss://x"]],)"
      R"("created_at":1,"sig":"s","pubkey":"pk","id":"i","aa":"<"})";
  auto req = nostr::parseEvent(text);
  ASSERT_TRUE(req);
  auto once = serializeZapRequest(*req);
  ASSERT_TRUE(once);
  EXPECT_EQ(*once,
            R"({"id":"i","pubkey":"pk","created_at":1,"kind":9734,"tags":[["p","r"],["relays","wss://x"]],)"
            R"("content":"a\u003cb\u003e\u0026c \u2028 \"q\"","sig":"s","zz":[1],"aa":"\u003c"})");
  // Escapes decode to the same content, so a parsed copy must serialise to identical bytes;
  // otherwise its description hash would change.
  auto reparsed = nostr::parseEvent(*once);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(*serializeZapRequest(*reparsed), *once);
  EXPECT_EQ(*serializeZapRequest(*req), *once);
}

TEST(Receipt, RelaysOfTheZapRequest) {
  struct Case {
    std::vector<nostr::Tag> tags;
    std::vector<std::string> relays;
    std::vector<std::string> lines;
  };
  // "relaysX" wins over the later "relays" by the prefix rule. A bare "relays" tag still logs both
  // lines with an empty list, while a request without the tag returns after the first line.
  const std::vector<Case> cases = {
      {{{"p", kR}, {"relays", "wss://a", "wss://b"}}, {"wss://a", "wss://b"},
       {"Zap relaysTag: [relays wss://a wss://b]", "Zap relays: [wss://a wss://b]"}},
      {{{"relaysX", "wss://c"}, {"relays", "wss://d"}}, {"wss://c"}, {"Zap relaysTag: [relaysX wss://c]", "Zap relays: [wss://c]"}},
      {{{"relays"}}, {}, {"Zap relaysTag: [relays]", "Zap relays: []"}},
      {{{"p", kR}}, {}, {"Zap relaysTag: []"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    log.setSink([&](std::string_view l) { lines.emplace_back(l); });
    nostr::Event e;
    e.tags = c.tags;
    EXPECT_EQ(ExtractNostrRelays(e), c.relays);
    // The sink holds a reference to this iteration's lines, so it is removed before they go out of
    // scope and before the assertion below can leave the test.
    log.setSink(nullptr);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
  }
  EXPECT_EQ(Nip57DescriptionHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// nostr-tools accepts the receipt as a valid signed event.
TEST(Receipt, VerifiesWithNostrTools) {
  ServerKey key(kServerSk);
  auto receipt = CreateNostrReceipt("lnbc10n1invoice", zapRequest({{"p", kR}, {"e", kN}}), runtime().nostrPrivkeyHex);
  ASSERT_TRUE(receipt);
  json::Value cmds = json::Value::array();
  // Each command is an array of its name and argument; the single command here yields a
  // one-element result.
  cmds.push_back({"verify", nostr::eventToJson(*receipt)});
  auto out = hg::testing::runNode("nostr-tool.mjs", json::encode(cmds));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[true]\n");
}

}  // namespace
}  // namespace hg
