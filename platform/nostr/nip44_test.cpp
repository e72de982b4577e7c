/*
 * Runs the NIP-44 functions against a JSON file of test vectors under HG_REFS_DIR, then against
 * payloads encrypted on the spot. The vector tests share one parsed copy of the file and compare
 * key bytes as hex text. Valid vectors must reproduce keys, padded lengths and payloads exactly,
 * which is possible because their nonce is given; invalid ones must fail. The last test draws
 * random nonces, so it checks a round trip and altered bytes instead of fixed text.
 */
#include "platform/nostr/nip44.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "platform/nostr/event.h"

namespace hg::nostr {
namespace {

// Parsed on first use and kept for the whole run, so references into it, such as mk below, stay
// valid. A file that cannot be opened reaches the parser as empty text.
const json::Value& vectors() {
  static const json::Value v = [] {
    std::ifstream f(std::string(HG_REFS_DIR) + "/nip-44-vectors.json");
    std::stringstream ss;
    ss << f.rdbuf();
    auto parsed = json::parse(ss.str(), 0);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text);
    return parsed ? (*parsed)["v2"] : json::Value();
  }();
  return v;
}

std::string hex(const uint8_t* p, std::size_t n) { return codec::hexEncode(p, n); }
// Text that is not hex or has the wrong length is recorded as a failure and yields zeros;
// ASSERT_TRUE cannot be used here because it needs a function returning void.
template <std::size_t N>
std::array<uint8_t, N> bytes(const json::Value& v) {
  auto b = codec::hexDecode(v.get<std::string>());
  std::array<uint8_t, N> a{};
  EXPECT_TRUE(b && b->size() == N);
  if (b && b->size() == N) std::copy(b->begin(), b->end(), a.begin());
  return a;
}

TEST(Nip44, ConversationKeysOfTheVectors) {
  for (const auto& c : vectors()["valid"]["get_conversation_key"]) {
    auto k = nip44ConversationKey(c["sec1"].get<std::string>(), c["pub2"].get<std::string>());
    ASSERT_TRUE(k) << c.dump();
    EXPECT_EQ(hex(k->data(), k->size()), c["conversation_key"].get<std::string>());
  }
  for (const auto& c : vectors()["invalid"]["get_conversation_key"])
    EXPECT_FALSE(nip44ConversationKey(c["sec1"].get<std::string>(), c["pub2"].get<std::string>()))
        << c["note"].get<std::string>();
}

TEST(Nip44, MessageKeysAndPaddedLengthsOfTheVectors) {
  const auto& mk = vectors()["valid"]["get_message_keys"];
  auto key = bytes<32>(mk["conversation_key"]);
  for (const auto& c : mk["keys"]) {
    auto k = nip44MessageKeys(key, bytes<32>(c["nonce"]));
    EXPECT_EQ(hex(k.chachaKey.data(), 32), c["chacha_key"].get<std::string>());
    EXPECT_EQ(hex(k.chachaNonce.data(), 12), c["chacha_nonce"].get<std::string>());
    EXPECT_EQ(hex(k.hmacKey.data(), 32), c["hmac_key"].get<std::string>());
  }
  for (const auto& c : vectors()["valid"]["calc_padded_len"])
    EXPECT_EQ(nip44PaddedLength(c[0].get<uint64_t>()), c[1].get<uint64_t>()) << c.dump();
}

TEST(Nip44, EncryptAndDecryptTheVectorsBothWays) {
  for (const auto& c : vectors()["valid"]["encrypt_decrypt"]) {
    auto key = nip44ConversationKey(c["sec1"].get<std::string>(), *publicKeyHex(c["sec2"].get<std::string>()));
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->data(), 32), c["conversation_key"].get<std::string>());
    // ECDH gives both sides the same key, so swapping which side is private must not change the
    // result.
    auto other = nip44ConversationKey(c["sec2"].get<std::string>(), *publicKeyHex(c["sec1"].get<std::string>()));
    EXPECT_EQ(*other, *key);
    auto payload = nip44EncryptWithNonce(c["plaintext"].get<std::string>(), *key, bytes<32>(c["nonce"]));
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, c["payload"].get<std::string>());
    EXPECT_EQ(nip44Decrypt(c["payload"].get<std::string>(), *key).value_or("?"), c["plaintext"].get<std::string>());
  }
  for (const auto& c : vectors()["valid"]["encrypt_decrypt_long_msg"]) {
    // Long vectors hold a pattern, a repeat count and hashes. The rebuilt plaintext is hashed
    // first, so a mistake in rebuilding it shows apart from one in the encryption.
    std::string plain;
    for (int i = 0; i < c["repeat"].get<int>(); ++i) plain += c["pattern"].get<std::string>();
    EXPECT_EQ(crypto::sha256Hex(plain), c["plaintext_sha256"].get<std::string>());
    auto key = bytes<32>(c["conversation_key"]);
    auto payload = nip44EncryptWithNonce(plain, key, bytes<32>(c["nonce"]));
    ASSERT_TRUE(payload);
    EXPECT_EQ(crypto::sha256Hex(*payload), c["payload_sha256"].get<std::string>());
    EXPECT_EQ(nip44Decrypt(*payload, key).value_or("?"), plain);
  }
}

TEST(Nip44, InvalidPayloadsAndLengthsFailWithTheirReason) {
  for (const auto& c : vectors()["invalid"]["decrypt"]) {
    auto r = nip44Decrypt(c["payload"].get<std::string>(), bytes<32>(c["conversation_key"]));
    ASSERT_FALSE(r) << c["note"].get<std::string>();
    // Each refusal names the vector's reason ("invalid MAC", "invalid padding", ...).
    std::string note = c["note"].get<std::string>();
    // The part before the colon is what must appear: a note "invalid padding: x" is looked up as
    // "invalid padding", and a note without a colon is used whole.
    EXPECT_NE(r.error().text.find(note.substr(0, note.find(':'))), std::string::npos)
        << note << " / " << r.error().text;
  }
  ConversationKey key{};
  key[0] = 1;
  for (const auto& n : vectors()["invalid"]["encrypt_msg_lengths"])
    EXPECT_FALSE(nip44Encrypt(std::string(n.get<std::size_t>(), 'a'), key)) << n.dump();
}

TEST(Nip44, FreshNonceEachTimeAndTamperingIsCaught) {
  ConversationKey key = *nip44ConversationKey(std::string(63, '0') + "1", *publicKeyHex(std::string(63, '0') + "2"));
  auto a = nip44Encrypt("same text", key), b = nip44Encrypt("same text", key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(nip44Decrypt(*a, key).value_or("?"), "same text");
  auto raw = *codec::base64Decode(*a);
  // "same text" pads to 32 bytes, so raw has 1 + 32 + 34 + 32 = 99 bytes. Index 1 is in the nonce,
  // 40 in the ciphertext and 98 in the MAC. Index 0 is left out because a changed version byte is
  // a different error.
  for (std::size_t at : {std::size_t(1), std::size_t(40), raw.size() - 1}) {
    auto t = raw;
    t[at] ^= 1;
    auto r = nip44Decrypt(codec::base64Encode(t), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "nip44: invalid MAC");
  }
}

}  // namespace
}  // namespace hg::nostr
