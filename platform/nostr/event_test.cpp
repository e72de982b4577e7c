/*
 * Checks how events are parsed, written back, serialised for hashing, signed and searched for
 * tags. The parsing tests start from JSON text; the signing tests share a sample whose strings mix
 * quotes, control characters and multi-byte UTF-8. sign must run before pubkey, id and sig are
 * checked, because it fills them in. The last test trades events with nostr-tools through Node, so
 * both sides have to hash the same bytes.
 */
#include "platform/nostr/event.h"

#include <gtest/gtest.h>

#include "tests/support/node_peer.h"

namespace hg::nostr {
namespace {

const std::string kSk = "6b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";

Event sample() {
  Event e;
  e.created_at = 1700000000;
  e.kind = 1;
  e.tags = std::vector<Tag>{{"p", "ab\"c"}, {"e", "x\ny", "wss://r"}, {"t"}};
  e.content = "quote\" back\\ nl\n cr\r tab\t bs\b ff\f <>& caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\xA4\x99";
  return e;
}

// Known members come out first in a fixed order, then the others as they arrived: zeta, alpha,
// mid. A second round trip must change nothing.
TEST(Event, ParseKeepsFurtherMembersInArrivalOrder) {
  std::string text =
      R"({"zeta":1,"id":"i","pubkey":"p","created_at":5,"kind":9734,"tags":[["p","x"]],"content":"c",)"
      R"("alpha":{"b":[1,2]},"sig":"s","mid":null})";
  auto e = parseEvent(text);
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(e->kind, 9734);
  EXPECT_EQ(e->created_at, 5);
  std::string want =
      R"({"id":"i","pubkey":"p","created_at":5,"kind":9734,"tags":[["p","x"]],"content":"c","sig":"s",)"
      R"("zeta":1,"alpha":{"b":[1,2]},"mid":null})";
  EXPECT_EQ(json::encode(eventToJson(*e)), want);
  auto again = eventFromJson(eventToJson(*e));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::encode(eventToJson(*again)), want);
}

TEST(Event, AbsentTagsDifferFromEmpty) {
  auto none = parseEvent(R"({"kind":1})");
  auto empty = parseEvent(R"({"kind":1,"tags":[]})");
  ASSERT_TRUE(none && empty);
  EXPECT_FALSE(none->tags.has_value());
  ASSERT_TRUE(empty->tags.has_value());
  EXPECT_EQ(json::encode(eventToJson(*none)).find(R"("tags":null)") != std::string::npos, true);
  // A missing tags member is written back as null, yet for hashing it counts as an empty list.
  EXPECT_EQ(canonicalSerialization(*none), canonicalSerialization(*empty));
}

TEST(Event, HostileInputIsAnError) {
  // The JSON around the filler adds 14 characters, which puts the text over kMaxEventText.
  std::string huge = R"({"content":")" + std::string(kMaxEventText, 'a') + R"("})";
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Hundreds of thousands of members: refused before the JSON reader sees them.
  std::string wide = "{";
  for (int i = 0; i < 300000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  wide += "}";
  // Wrong types are refused, not converted: "5" is no number, 1.5 is not rounded, and 4294967296
  // is 2^32, one more than 32 bits can hold.
  const std::vector<std::string> cases = {
      "", "not json", "[1,2]", "\"text\"", R"({"created_at":"5"})", R"({"created_at":1.5})",
      R"({"kind":4294967296})", R"({"kind":true})", R"({"tags":{}})", R"({"tags":["p"]})",
      R"({"tags":[["p",1]]})", R"({"tags":[[null]]})", R"({"content":7})", R"({"id":[]})",
      R"({"sig":{}})", R"({"pubkey":false})", huge, deep, wide,
  };
  for (const auto& c : cases) EXPECT_FALSE(parseEvent(c)) << c.substr(0, 60);
  // Colons inside strings are no members.
  EXPECT_TRUE(parseEvent(R"({"content":")" + std::string(5000, ':') + R"(\":"})"));
}

TEST(Event, CanonicalSerialisationEscapesOnlyTheSevenCharacters) {
  Event e;
  e.pubkey = "pk";
  e.created_at = 7;
  e.kind = 1;
  e.tags = std::vector<Tag>{{"a", "\"\\"}};
  // Byte 0x01, the slash, <>& and the UTF-8 sequences must pass through raw, where a general JSON
  // writer might escape some of them. Any other form would change the id.
  e.content = "\"\\\n\r\t\b\f\x01/<>&\xE2\x80\xA8\xC3\xA9";
  EXPECT_EQ(canonicalSerialization(e),
            "[0,\"pk\",7,1,[[\"a\",\"\\\"\\\\\"]],\"\\\"\\\\\\n\\r\\t\\b\\f\x01/<>&\xE2\x80\xA8\xC3\xA9\"]");
}

TEST(Event, SignVerifyAndTagLookUp) {
  Event e = sample();
  ASSERT_TRUE(sign(e, kSk));
  EXPECT_EQ(e.pubkey, *publicKeyHex(kSk));
  EXPECT_EQ(e.id, computeId(e));
  EXPECT_EQ(verifySignature(e).value_or(false), true);

  Event wrongId = e;
  wrongId.id = std::string(64, '0');  // the id member itself is not compared
  EXPECT_EQ(verifySignature(wrongId).value_or(false), true);

  Event tampered = e;
  tampered.content += "!";
  // A well-formed event with a wrong signature gives a successful result holding false; malformed
  // hex, tested next, gives an error.
  auto t = verifySignature(tampered);
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);

  for (auto bad : {std::string("zz"), std::string(64, 'g'), e.pubkey + "00"}) {
    Event b = e;
    b.pubkey = bad;
    EXPECT_FALSE(verifySignature(b)) << bad;
    b = e;
    b.sig = bad;
    EXPECT_FALSE(verifySignature(b)) << bad;
  }

  Event unchanged = sample();
  // Not hex, zero, and a number above the secp256k1 group order: none is a usable secret key, and
  // a failed sign must leave pubkey and sig empty.
  for (auto badKey : {std::string("xyz"), std::string(64, '0'), std::string(64, 'f')}) {
    EXPECT_FALSE(sign(unchanged, badKey)) << badKey;
    EXPECT_TRUE(unchanged.pubkey.empty() && unchanged.sig.empty());
    EXPECT_FALSE(publicKeyHex(badKey));
  }

  struct Case { std::string prefix; std::string found; };
  Event tagged;
  // The empty first tag has no name to read and must be skipped. The first match in list order
  // wins, so "p" finds "pubkey" before the exact "p", and an empty prefix finds the first tag that
  // has a name.
  tagged.tags = std::vector<Tag>{{}, {"pubkey", "1"}, {"p", "2"}, {"relays"}, {"e", "3"}};
  for (const auto& c : std::vector<Case>{{"p", "pubkey"}, {"e", "e"}, {"rel", "relays"}, {"x", ""}, {"", "pubkey"}}) {
    const Tag* hit = findTag(tagged, c.prefix);
    EXPECT_EQ(hit ? (*hit)[0] : std::string(), c.found) << c.prefix;
  }
  EXPECT_EQ(findTag(Event{}, "p"), nullptr);
}

// Events signed here verify with nostr-tools and the other way round.
TEST(Event, CrossCheckWithNostrTools) {
  Event mine = sample();
  ASSERT_TRUE(sign(mine, kSk));
  json::Value tmpl = {{"kind", 9734}, {"created_at", 1700000123},
                      {"tags", {{"p", "ff"}, {"relays", "wss://a", "wss://b"}}},
                      {"content", "zap \"<3\" \\ \n caf\xC3\xA9 \xF0\x9F\xA4\x99"}};
  json::Value cmds = json::Value::array();
  cmds.push_back({"verify", eventToJson(mine)});
  cmds.push_back({"hash", eventToJson(mine)});
  cmds.push_back({"sign", kSk, tmpl});
  cmds.push_back({"pubkey", kSk});
  auto out = hg::testing::runNode("nostr-tool.mjs", json::encode(cmds));
  ASSERT_TRUE(out);
  auto res = json::parse(*out);
  ASSERT_TRUE(res && res->is_array() && res->size() == 4) << *out;
  EXPECT_EQ((*res)[0], true);
  EXPECT_EQ((*res)[1], mine.id);
  auto theirs = eventFromJson((*res)[2]);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->id, computeId(*theirs));
  EXPECT_EQ(verifySignature(*theirs).value_or(false), true);
  EXPECT_EQ((*res)[3], *publicKeyHex(kSk));
}

}  // namespace
}  // namespace hg::nostr
