/*
 * Exercises NIP-04 encryption from three sides: round trips between two fixed key pairs, rejection
 * of malformed keys and contents, and exchange with nostr-tools run under Node. In each test a
 * secret is first derived from one side's private key and the other side's public key, then passed
 * to encryption or decryption.
 */
#include "platform/nostr/nip04.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/nostr/event.h"
#include "tests/support/node_peer.h"

namespace hg::nostr {
namespace {

const std::string kSkA = "6b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";
const std::string kSkB = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";

TEST(Nip04, SharedSecretIsSymmetricAndCiphertextFresh) {
  std::string pubA = *publicKeyHex(kSkA), pubB = *publicKeyHex(kSkB);
  auto ab = nip04SharedSecret(pubB, kSkA);
  auto ba = nip04SharedSecret(pubA, kSkB);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  // Each call draws its own IV, so equal text under an equal key must still give different
  // content.
  auto c1 = nip04Encrypt("same text", *ab), c2 = nip04Encrypt("same text", *ab);
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(*c1, *c2);
  EXPECT_NE(c1->find("?iv="), std::string::npos);
  // PKCS#7 pads even a text that fills its block: 0 bytes become 16, and 16 become 32.
  for (std::string text : {std::string(), std::string(16, 'x'), std::string("caf\xC3\xA9")})
    EXPECT_EQ(nip04Decrypt(*nip04Encrypt(text, *ab), *ab).value_or("?"), text);
}

TEST(Nip04, BadKeysAndContentAreErrors) {
  std::string pubB = *publicKeyHex(kSkB);
  // In order: not hex, an x coordinate above the field prime, 66 digits, a short private key, and
  // zero, which is outside the valid range of private keys.
  for (auto [pub, sk] : std::vector<std::pair<std::string, std::string>>{
           {"zz", kSkA}, {std::string(64, 'f'), kSkA}, {pubB + "00", kSkA},
           {pubB, "abc"}, {pubB, std::string(64, '0')}})
    EXPECT_FALSE(nip04SharedSecret(pub, sk)) << pub << " " << sk;

  auto key = *nip04SharedSecret(pubB, kSkA);
  auto other = *nip04SharedSecret(*publicKeyHex(kSkA), kSkA);
  std::string good = *nip04Encrypt("hello there, a longer text", key);
  std::string ct = good.substr(0, good.find("?iv="));
  // In order: no separator, no IV, an IV of 3 bytes instead of 16, an IV that is not base64, an
  // empty ciphertext, and one of 3 bytes, not a whole block.
  for (const std::string& bad : {std::string("plain"), ct, ct + "?iv=AAAA", ct + "?iv=!!!!",
                                 std::string("?iv=") + good.substr(good.find("?iv=") + 4), std::string("QUJD?iv=AAAAAAAAAAAAAAAAAAAAAA==")})
    EXPECT_FALSE(nip04Decrypt(bad, key)) << bad;
  // A fixed message (made with another AES implementation, zero IV): the
  // right key gives its text, the wrong key's last block has no valid padding.
  const std::string fixed = "EJRbxH3x3VxoWEvHzYDHL0YfkyerX+VkgTqMWvGfI7o=?iv=AAAAAAAAAAAAAAAAAAAAAA==";
  EXPECT_EQ(nip04Decrypt(fixed, key).value_or("?"), "hello there, a longer text");
  // The ciphertext has to be fixed: with a fresh one, a wrong key would yield valid padding by
  // chance about once in 256 runs.
  auto wrong = nip04Decrypt(fixed, other);
  ASSERT_FALSE(wrong) << *wrong;
  EXPECT_EQ(wrong.error().text, "nip04: bad padding");
}

// Messages encrypted here decrypt with nostr-tools to the exact text, and
// the other way round.
TEST(Nip04, CrossCheckWithNostrTools) {
  std::string text = "Zap! \"21\" sats <3 & caf\xC3\xA9 \xF0\x9F\xA4\x99\nline two";
  std::string pubA = *publicKeyHex(kSkA), pubB = *publicKeyHex(kSkB);
  auto mine = nip04Encrypt(text, *nip04SharedSecret(pubB, kSkA));
  ASSERT_TRUE(mine);
  json::Value cmds = json::Value::array();
  // B opens what A sealed; the next command has B seal for A, so both directions are covered.
  cmds.push_back({"nip04-decrypt", kSkB, pubA, *mine});
  cmds.push_back({"nip04-encrypt", kSkB, pubA, text});
  auto out = hg::testing::runNode("nostr-tool.mjs", json::encode(cmds));
  ASSERT_TRUE(out);
  auto r = json::parse(*out);
  ASSERT_TRUE(r && r->size() == 2) << *out;
  EXPECT_EQ((*r)[0], text);
  auto theirs = nip04Decrypt((*r)[1].get<std::string>(), *nip04SharedSecret(pubB, kSkA));
  ASSERT_TRUE(theirs) << theirs.error().text;
  EXPECT_EQ(*theirs, text);
}

}  // namespace
}  // namespace hg::nostr
