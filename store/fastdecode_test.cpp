/*
 * Checks the fast decoder against the general one. Records written by encodeParams must be
 * accepted and give the same result both ways; texts in other forms must be refused, and
 * decodeParams must then match json::parse followed by paramsFromJson, in value or in error text.
 */
#include "store/fastdecode.h"

#include <gtest/gtest.h>

#include "store/db.h"

namespace hg {
namespace {

// Comparing the encoded text covers every member the encoder writes.
bool same(const Params& a, const Params& b) { return encodeParams(a) == encodeParams(b) && a.Domain == b.Domain; }

Params sample() {
  Params p;
  p.Name = "alice";
  p.Domain = "example.com";
  p.Kind = "lnd";
  p.Host = "https://node.example:8080";
  p.Key = "0201036c6e64";
  p.MinSendable = "5000";
  p.Npub = "npub1abc";
  p.NotifyZaps = true;
  return p;
}

// Records as this server writes them take the fast way and decode to what
// they were; every text, fast or not, decodes as the general reader does.
TEST(decodeStoredParams, AgreesWithTheGeneralDecoder) {
  std::vector<Params> records;
  records.push_back(sample());
  Params empty;
  records.push_back(empty);
  Params escaped = sample();
  // Mixes HTML characters, a quote, a backslash and control characters, so the escape branches of
  // the reader are used.
  escaped.Name = "a<b>&c\"d\\e/f\x01\ttab";
  escaped.Host = "https://x/?a=1&b=<2>";
  records.push_back(escaped);
  Params pictured = sample();
  pictured.Image.DataURI = "data:image/jpeg;base64,/9j/";
  // Five bytes, so the Base64 text ends in padding ("/9j/ABA="), and a zero byte must survive.
  pictured.Image.Bytes = {0xff, 0xd8, 0xff, 0x00, 0x10};
  pictured.Image.Ext = "jpeg";
  pictured.NotifyZapComment = pictured.NotifyNonZap = true;
  records.push_back(pictured);
  Params noDomain = sample();
  noDomain.Domain.clear();
  records.push_back(noDomain);
  for (const Params& p : records) {
    const std::string text = encodeParams(p);
    SCOPED_TRACE(text);
    auto fast = decodeStoredParams(text);
    // A refusal would not lose data, as the general decoder would take over, but it would mean the
    // fast way is not taken.
    ASSERT_TRUE(fast.has_value());
    EXPECT_TRUE(same(*fast, p));
    auto general = paramsFromJson(*json::parse(text));
    ASSERT_TRUE(general.has_value());
    EXPECT_TRUE(same(*fast, *general));
  }

  // Not this server's form: left to the general reader, which decides.
  Params unicode = sample();
  unicode.Name = "caf\xc3\xa9\xe2\x80\xa8";
  const std::string base = encodeParams(sample());
  // The 12 is the length of "Bytes":null with its quotes, and the first "true" is the value of
  // notifyzaps.
  const std::string others[] = {
      encodeParams(unicode),
      " " + base,
      base + " ",
      "{\"NAME\":\"alice\"}",
      "{\"name\":\"alice\",\"kind\":\"lnd\"}",
      "{\"name\":\"a\\ud83d\\ude00\"}",
      "null",
      "{\"name\":1}",
      "{not json",
      std::string(base).replace(base.find("\"Bytes\":null"), 12, "\"Bytes\":\"!!\""),
      std::string(base).replace(base.find("true"), 4, "1"),
  };
  for (const std::string& text : others) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeStoredParams(text).has_value());
    auto viaStore = decodeParams(text);
    auto v = json::parse(text);
    if (!v) {
      // Not JSON at all: the store's reader says so, and where.
      ASSERT_FALSE(viaStore);
      EXPECT_TRUE(viaStore.error().text.starts_with("stored record is not JSON at byte ")) << viaStore.error().text;
      continue;
    }
    // Refused by the fast decoder does not mean invalid: {"NAME":"alice"} and null still decode
    // here, while {"name":1} must fail with the same message both ways.
    Result<Params> general = paramsFromJson(*v);
    ASSERT_EQ(viaStore.has_value(), general.has_value());
    if (viaStore) EXPECT_TRUE(same(*viaStore, *general));
    else EXPECT_EQ(viaStore.error().text, general.error().text);
  }
}

}  // namespace
}  // namespace hg
