/*
 * Pins down the stored JSON of a record, its key and PIN, and the read, list and delete calls. The
 * ParamsJson cases work on text alone. The StoreTest cases put text straight into the fixture's
 * store, bypassing the normal writer, and read it back through the functions under test, editing
 * the settings where the key depends on them. Expected texts and PINs are literals, so a change of
 * member order, escaping or key derivation fails here.
 */
#include "store/db.h"

#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace hg {
namespace {

using testing::StoreTest;

// These depend on the fixture's Secret, except kPinOtherSecret, for which the test sets its own.
// They also depend on the exact key text, so a change in getID breaks them too.
constexpr const char* kPinAliceExample = "7c5f765698391e23ebffa5431fab5767cb6f040b0826810839a4b383a1f74319";
constexpr const char* kPinAliceGlobal = "b5e537e31e1e349f7d13bc6f42a33cdc6e236917a594a50aef4dddf46bd8fb1f";
constexpr const char* kPinEmptyName = "38003a72c3bfefd0f4ea2b6984368dc1060ceb4e6741709366217f8e327217c7";
constexpr const char* kPinOtherSecret = "c329ecc6faae97c8b76986a98dac4c205f5a379842748b3d1eb46dc0657110d5";
constexpr const char* kPinAccented = "da39a4e8706e120a86b94ea894fbfc659e677282e61421c44eceb494342b8727";

Params sample() {
  Params p;
  p.Name = "alice";
  p.Domain = "example.com";
  p.Kind = "lnd";
  p.Host = "https://n.example:8080";
  p.Key = "mac<&>";
  p.NotifyZaps = true;
  return p;
}

TEST(ParamsJson, GoldenWithoutPicture) {
  EXPECT_EQ(encodeParams(sample()),
            R"({"name":"alice","domain":"example.com","kind":"lnd","host":"https://n.example:8080",)"
            R"("key":"mac\u003c\u0026\u003e","pak":"","waki":"","nodeid":"","rune":"","pin":"",)"
            R"("minSendable":"","maxSendable":"","npub":"","notifyzaps":true,"notifycomments":false,)"
            R"("notifynonzaps":false,"Image":{"DataURI":"","Bytes":null,"Ext":""}})");
}

// An empty Domain leaves its member out, so "kind" directly follows "name". The bytes ff d8 ff are
// 24 bits, which make exactly four base64 characters, "/9j/", without padding.
TEST(ParamsJson, GoldenWithPictureAndNoDomain) {
  Params p;
  p.Name = "bob";
  p.Kind = "forward";
  p.Npub = "npub1x";
  p.NotifyNonZap = true;
  p.NotifyZapComment = true;
  p.Image.Bytes = {0xff, 0xd8, 0xff};
  p.Image.DataURI = "data:image/jpeg;base64,/9j/";
  p.Image.Ext = "jpeg";
  const std::string want =
      R"({"name":"bob","kind":"forward","host":"","key":"","pak":"","waki":"","nodeid":"","rune":"",)"
      R"("pin":"","minSendable":"","maxSendable":"","npub":"npub1x","notifyzaps":false,)"
      R"("notifycomments":true,"notifynonzaps":true,)"
      R"("Image":{"DataURI":"data:image/jpeg;base64,/9j/","Bytes":"/9j/","Ext":"jpeg"}})";
  EXPECT_EQ(encodeParams(p), want);

  auto back = decodeParams(want);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  // Encoding again compares all the members at once, since the encoder writes each field and omits
  // only an empty domain.
  EXPECT_EQ(encodeParams(*back), want);
  EXPECT_EQ(back->Image.Bytes, p.Image.Bytes);
}

TEST(ParamsJson, DecodeIgnoresCaseAndUnknownMembers) {
  // Member names differ in case from the stored form at both levels, and unknown members sit
  // beside known ones. A null "pin" reads as empty, not as a wrong type, and "AAE=" decodes to the
  // bytes 0 and 1.
  auto p = decodeParams(
      R"({"NAME":"Al","Kind":"lnbits","HOST":"h","MinSendable":"5","NotifyZaps":true,"extra":[1,{"a":2}],)"
      R"("image":{"datauri":"d","bytes":"AAE=","EXT":"png","more":1},"pin":null})");
  ASSERT_TRUE(p.has_value()) << p.error().text;
  EXPECT_EQ(p->Name, "Al");
  EXPECT_EQ(p->Kind, "lnbits");
  EXPECT_EQ(p->Host, "h");
  EXPECT_EQ(p->MinSendable, "5");
  EXPECT_TRUE(p->NotifyZaps);
  EXPECT_EQ(p->Image.DataURI, "d");
  EXPECT_EQ(p->Image.Bytes, (codec::Bytes{0, 1}));
  EXPECT_EQ(p->Image.Ext, "png");
  EXPECT_TRUE(p->Domain.empty());
  EXPECT_TRUE(p->Pin.empty());

  auto empty = decodeParams("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(encodeParams(*empty), encodeParams(Params{}));
}

TEST(ParamsJson, DecodeErrors) {
  // The first three texts are not complete JSON; the array and the string are valid JSON but not
  // objects; the others are objects with a member of the wrong type or with bad base64.
  for (const char* bad : {
           "", "not json", "{\"name\":\"a\"", "[]", "\"text\"", "{\"name\":1}", "{\"kind\":{}}",
           "{\"notifyzaps\":\"true\"}", "{\"Image\":\"x\"}", "{\"Image\":{\"Bytes\":5}}",
           "{\"Image\":{\"Bytes\":\"!!notb64\"}}", "{\"Image\":{\"Ext\":false}}",
       }) {
    auto p = decodeParams(bad);
    EXPECT_FALSE(p.has_value()) << bad;
    if (!p.has_value()) {
      EXPECT_FALSE(p.error().text.empty()) << bad;
    }
  }
}

TEST(ParamsJson, DecodeErrorsNameWhatFailed) {
  // Positions count from 1 and include the character that failed. "not json" breaks at its second
  // character, where "null" would need a u; the cut-off object is 11 characters long, so its
  // missing end is reported at byte 12.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "stored record is not JSON at byte 1: syntax error while parsing value - unexpected end of input"},
      {"not json", "stored record is not JSON at byte 2: syntax error while parsing value - invalid literal"},
      {"{\"name\":\"a\"", "stored record is not JSON at byte 12: syntax error while parsing object - unexpected end of input"},
      {"{\"name\":1}", "json: cannot unmarshal number into field name of type string"},
      {"{\"Image\":{\"Bytes\":\"!!\"}}", "illegal base64 data in field Image.Bytes"},
  };
  for (const Case& c : cases) {
    auto p = decodeParams(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    // Only the beginning is compared, because the JSON library's message can go on with details
    // such as the last token read.
    EXPECT_TRUE(p.error().text.starts_with(c.error)) << p.error().text;
  }
}

// Bytes that are not UTF-8 never make a record unreadable: written as
// U+FFFD by the encoder, and read as U+FFFD when a stored text holds them raw.
TEST_F(StoreTest, RecordsWithInvalidUtf8ReadBack) {
  // One replacement is expected per bad byte, not per bad sequence: ff gives one, c3 before "("
  // one with the "(" kept, the encoded surrogate ed a0 80 three, and f4 90 80 80, beyond U+10FFFF,
  // four. The literal is split before "c" because a hex escape would otherwise swallow it as
  // another digit.
  const std::string bad = "a\xff\xc3(b\xed\xa0\x80" "c\xf4\x90\x80\x80";
  const std::string fixed = "a\xef\xbf\xbd\xef\xbf\xbd(b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "c"
                            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
  Params p = sample();
  p.Name = p.Host = p.Key = p.Npub = p.Image.DataURI = bad;
  ASSERT_TRUE(store->set(getID("alice", "example.com", runtime().s), encodeParams(p)).has_value());
  auto back = GetName(runtime(), "alice", "example.com");
  ASSERT_TRUE(back.has_value()) << back.error().text;
  // Name is not checked here, since GetName replaces it with the argument.
  EXPECT_EQ(back->Host, fixed);
  EXPECT_EQ(back->Key, fixed);
  EXPECT_EQ(back->Npub, fixed);
  EXPECT_EQ(back->Image.DataURI, fixed);

  // This text bypasses the encoder, so the bad bytes reach the decoder raw and its own repair has
  // to replace them.
  std::string rawText = std::string("{\"name\":\"") + bad + "\",\"kind\":\"lnd\",\"host\":\"\xff\"}";
  ASSERT_TRUE(store->set("raw@example.com", rawText).has_value());
  auto fromRaw = decodeParams(rawText);
  ASSERT_TRUE(fromRaw.has_value()) << fromRaw.error().text;
  EXPECT_EQ(fromRaw->Name, fixed);
  EXPECT_EQ(fromRaw->Host, "\xef\xbf\xbd");
  EXPECT_EQ(fromRaw->Kind, "lnd");
  // The listing fails as a whole if one record does not decode, so getting both back shows that
  // neither text blocks it.
  auto all = GetAllUsers(runtime(), "example.com");
  ASSERT_TRUE(all.has_value()) << all.error().text;
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(StoreTest, KeysAndPins) {
  // With the global setting on, the domain drops out of the key, so two domains share one PIN. An
  // empty name still gives a key, "@example.com". The accented names leave the ASCII path of the
  // lower-casing: c3 80 becomes c3 a0, and both spellings reach the same PIN.
  struct Case {
    const char* name;
    const char* domain;
    bool global;
    const char* key;
    const char* pin;
  } cases[] = {
      {"alice", "example.com", false, "alice@example.com", kPinAliceExample},
      {"ALICE", "Example.COM", false, "alice@example.com", kPinAliceExample},
      {"Alice", "example.com", true, "alice", kPinAliceGlobal},
      {"alice", "other.org", true, "alice", kPinAliceGlobal},
      {"", "example.com", false, "@example.com", kPinEmptyName},
      {"\xc3\x80LICE", "X.org", false, "\xc3\xa0lice@x.org", kPinAccented},  // ÀLICE
      {"\xc3\xa0lice", "x.org", false, "\xc3\xa0lice@x.org", kPinAccented},  // àlice
  };
  for (const Case& c : cases) {
    scope.editSettings([&](Settings& s) { s.GlobalUsers = c.global; });
    EXPECT_EQ(getID(c.name, c.domain, runtime().s), c.key) << c.name;
    EXPECT_EQ(ComputePIN(c.name, c.domain, runtime().s), c.pin) << c.name;
  }
  scope.editSettings([](Settings& s) {
    s.GlobalUsers = false;
    s.Secret = "other-secret";
  });
  // The key is the same as in the first case, so only the secret can account for the different
  // PIN.
  EXPECT_EQ(ComputePIN("alice", "example.com", runtime().s), kPinOtherSecret);
}

TEST_F(StoreTest, GetNameIgnoresCaseAndReturnsArguments) {
  Params p = sample();
  ASSERT_TRUE(store->set("alice@example.com", encodeParams(p)).has_value());

  auto got = GetName(runtime(), "ALICE", "Example.com");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->Name, "ALICE");
  EXPECT_EQ(got->Domain, "Example.com");
  EXPECT_EQ(got->Key, "mac<&>");

  auto missing = GetName(runtime(), "bob", "example.com");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotFound());

  // A record that exists but does not decode must not be reported as absent.
  ASSERT_TRUE(store->set("broken@example.com", "{").has_value());
  auto broken = GetName(runtime(), "broken", "example.com");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().isNotFound());
}

TEST_F(StoreTest, GlobalUsersServesEveryDomain) {
  scope.editSettings([](Settings& s) { s.GlobalUsers = true; });
  ASSERT_TRUE(store->set("alice", encodeParams(sample())).has_value());
  for (const char* d : {"example.com", "other.org"}) {
    auto got = GetName(runtime(), "alice", d);
    ASSERT_TRUE(got.has_value());
    // The record was stored with "example.com", yet each caller gets back the domain it asked
    // with.
    EXPECT_EQ(got->Domain, d);
  }
  scope.editSettings([](Settings& s) { s.GlobalUsers = false; });
  EXPECT_TRUE(GetName(runtime(), "alice", "example.com").error().isNotFound());
}

TEST_F(StoreTest, DeleteName) {
  ASSERT_TRUE(store->set("alice@example.com", encodeParams(sample())).has_value());
  EXPECT_TRUE(DeleteName(runtime(), "Alice", "EXAMPLE.com").has_value());
  EXPECT_FALSE(has("alice@example.com"));
  // Deleting a name that was never stored succeeds, so callers need not check for it first.
  EXPECT_TRUE(DeleteName(runtime(), "never", "example.com").has_value());
}

TEST_F(StoreTest, GetAllUsers) {
  auto none = GetAllUsers(runtime(), "example.com");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Written in reverse, so the order checked below must come from the keys. Bob's key is
  // lower-cased; in byte order a capital B would come before "alice".
  for (const char* n : {"carol", "Bob", "alice"}) {
    Params p = sample();
    p.Name = n;
    p.Domain = "stored.org";
    ASSERT_TRUE(store->set(getID(n, "stored.org", runtime().s), encodeParams(p)).has_value());
  }
  // The domain argument is copied into each record as it stands, so a comma-separated list is not
  // split and does not filter: the records were stored under "stored.org".
  auto all = GetAllUsers(runtime(), "a.com,b.com");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "alice");
  EXPECT_EQ((*all)[1].Name, "Bob");  // name as stored, key "bob@stored.org"
  EXPECT_EQ((*all)[2].Name, "carol");
  for (const Params& p : *all) EXPECT_EQ(p.Domain, "a.com,b.com");

  ASSERT_TRUE(store->set("bz", "[1,2]").has_value());
  auto bad = GetAllUsers(runtime(), "example.com");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, decodeParams("[1,2]").error().text);
}

}  // namespace
}  // namespace hg
