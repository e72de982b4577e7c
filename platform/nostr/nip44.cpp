/*
 * Encrypts and decrypts versioned messages between two key holders. The two keys give one
 * conversation key, which is the same from either side; each message then expands it with its own
 * nonce into a cipher key, a cipher nonce and a MAC key. Encryption pads, enciphers, authenticates
 * and packs the result as Base64. Decryption takes the same steps backwards, but checks the MAC
 * before it deciphers or looks at the padding.
 */
#include "platform/nostr/nip44.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

namespace hg::nostr {

namespace {

// The largest length that the two-byte prefix can state. Longer texts need the extended prefix,
// which is read by nip44Decrypt but not written here.
constexpr std::size_t kMaxWritten = 65535;
constexpr std::size_t kExtendedThreshold = 65536;
// Version byte, nonce and MAC around the ciphertext.
constexpr std::size_t kOverhead = 1 + 32 + 32;

// One deleter serves three OpenSSL types; overloading on the pointer type picks the matching free
// function.
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// HKDF-SHA256 in one mode: extract (salt, key) or expand (key, info).
bool hkdf(int mode, const uint8_t* key, std::size_t keyLen, const uint8_t* saltOrInfo, std::size_t n, uint8_t* out,
          std::size_t outLen) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // A writable array, because the parameter constructor takes a non-const char pointer. The size 0
  // passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key), keyLen);
  // The same argument is the salt when extracting and the info when expanding, so the mode decides
  // its name.
  params[i++] = OSSL_PARAM_construct_octet_string(
      mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
      const_cast<uint8_t*>(saltOrInfo), n);
  params[i] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out, outLen, params) == 1;
}

// ChaCha20 with the 12-byte nonce and the block counter starting at 0
// (OpenSSL's 16-byte IV is the little-endian counter, then the nonce).
codec::Bytes chacha20(const Nip44MessageKeys& k, const uint8_t* in, std::size_t n) {
  uint8_t iv[16] = {0};
  // Bytes 0 to 3 stay zero as the starting counter; the nonce fills bytes 4 to 15.
  std::copy(k.chachaNonce.begin(), k.chachaNonce.end(), iv + 4);
  std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
  codec::Bytes out(n);
  int len = 0;
  // An empty result signals failure, so callers compare the size with their input. The cipher XORs
  // a key stream, which is why the same call also decrypts.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, k.chachaKey.data(), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, in, static_cast<int>(n)) != 1)
    return {};
  return out;
}

// The nonce is fed in ahead of the ciphertext, so a change to either one changes the MAC.
std::array<uint8_t, 32> macOf(const Nip44MessageKeys& k, const uint8_t* nonce, const uint8_t* ct, std::size_t n) {
  std::array<uint8_t, 32> mac{};
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> m(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> c(m ? EVP_MAC_CTX_new(m.get()) : nullptr, EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  if (c && EVP_MAC_init(c.get(), k.hmacKey.data(), k.hmacKey.size(), params) == 1 &&
      EVP_MAC_update(c.get(), nonce, 32) == 1 && EVP_MAC_update(c.get(), ct, n) == 1)
    EVP_MAC_final(c.get(), mac.data(), &len, mac.size());
  return mac;
}

uint64_t readBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  // Bytes 1, 2 give 1 * 256 + 2 = 258. Up to 8 bytes fit the result.
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Result<ConversationKey> nip44ConversationKey(std::string_view privkeyHex, std::string_view pubkeyHex) {
  auto sk = codec::hexDecode(privkeyHex);
  if (!sk || sk->size() != 32) return fail("nip44: private key must be 64 hex digits");
  auto pub = codec::hexDecode(pubkeyHex);
  if (!pub || pub->size() != 32) return fail("nip44: public key must be 64 hex digits");
  // Comes after the size checks, because the key is passed on as a bare pointer to 32 bytes.
  if (!crypto::validSecretKey(sk->data())) return fail("nip44: invalid private key");
  auto x = crypto::ecdhX(*pub, sk->data());
  if (!x) return fail("nip44: " + x.error().text);
  static constexpr char kSalt[] = "nip44-v2";
  ConversationKey key{};
  // The size minus 1 leaves out the terminating zero, which is not part of the salt.
  if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, x->data(), x->size(), reinterpret_cast<const uint8_t*>(kSalt),
            sizeof kSalt - 1, key.data(), key.size()))
    return fail("nip44: key derivation failed");
  return key;
}

Nip44MessageKeys nip44MessageKeys(const ConversationKey& key, const std::array<uint8_t, 32>& nonce) {
  // 32 bytes of cipher key, 12 of cipher nonce and 32 of MAC key, cut out below in that order.
  // Both sides must cut alike or no message can be read.
  uint8_t okm[76] = {0};
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, key.data(), key.size(), nonce.data(), nonce.size(), okm, sizeof okm);
  Nip44MessageKeys k;
  std::copy(okm, okm + 32, k.chachaKey.begin());
  std::copy(okm + 32, okm + 44, k.chachaNonce.begin());
  std::copy(okm + 44, okm + 76, k.hmacKey.begin());
  return k;
}

// Hides the exact length by rounding up to a chunk that grows with the text. For 100 the next
// power is 128 and the chunk 32, giving 128; for 257 they are 512 and 64, giving 320.
uint64_t nip44PaddedLength(uint64_t n) {
  if (n <= 32) return 32;
  uint64_t nextPower = 1;
  while (nextPower < n) nextPower <<= 1;  // 1 << (floor(log2(n - 1)) + 1)
  uint64_t chunk = nextPower <= 256 ? 32 : nextPower / 8;
  return chunk * ((n - 1) / chunk + 1);
}

// The nonce must be new for each message under the same key, since a repeated one yields the same
// key stream. nip44Encrypt draws a random one; passing it in gives repeatable output.
Result<std::string> nip44EncryptWithNonce(std::string_view plaintext, const ConversationKey& key,
                                          const std::array<uint8_t, 32>& nonce) {
  if (plaintext.empty() || plaintext.size() > kMaxWritten) return fail("nip44: plaintext must be 1 to 65535 bytes");
  auto k = nip44MessageKeys(key, nonce);
  // The vector starts out zeroed, so whatever follows the text is already zero padding. A 5-byte
  // text takes 2 + 32 = 34 bytes here.
  codec::Bytes padded(2 + nip44PaddedLength(plaintext.size()), 0);
  // The length goes in high byte first: 300 becomes 1, 44.
  padded[0] = static_cast<uint8_t>(plaintext.size() >> 8);
  padded[1] = static_cast<uint8_t>(plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), padded.begin() + 2);
  codec::Bytes ct = chacha20(k, padded.data(), padded.size());
  if (ct.size() != padded.size()) return fail("nip44: cipher failed");
  auto mac = macOf(k, nonce.data(), ct.data(), ct.size());
  codec::Bytes out;
  out.reserve(kOverhead + ct.size());
  out.push_back(2);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ct.begin(), ct.end());
  out.insert(out.end(), mac.begin(), mac.end());
  return codec::base64Encode(out);
}

Result<std::string> nip44Encrypt(std::string_view plaintext, const ConversationKey& key) {
  std::array<uint8_t, 32> nonce;
  crypto::randomBytes(nonce.data(), nonce.size());
  return nip44EncryptWithNonce(plaintext, key, nonce);
}

Result<std::string> nip44Decrypt(std::string_view payload, const ConversationKey& key) {
  // '#' is not a Base64 character, so without this test the caller would see a Base64 error, not a
  // version error.
  if (!payload.empty() && payload[0] == '#') return fail("nip44: unknown encryption version");
  // Base64 length of the largest payload read: checked before decoding.
  constexpr std::size_t kMaxPayload = (kOverhead + 6 + kMaxNip44Plaintext + kMaxNip44Plaintext / 8 + 2) / 3 * 4 + 4;
  // The shortest message is 1 + 32 + 34 + 32 = 99 bytes, which is 132 Base64 characters.
  if (payload.size() < 132 || payload.size() > kMaxPayload)
    return fail("nip44: invalid payload length: " + std::to_string(payload.size()));
  auto data = codec::base64Decode(payload);
  if (!data) return fail("nip44: invalid base64");
  // Still needed after the text check, as 132 characters ending in '=' decode to fewer than 99
  // bytes. It also keeps the subtraction for ctLen from wrapping.
  if (data->size() < 99) return fail("nip44: invalid data length: " + std::to_string(data->size()));
  if ((*data)[0] != 2) return fail("nip44: unknown encryption version " + std::to_string((*data)[0]));
  std::array<uint8_t, 32> nonce;
  std::copy(data->begin() + 1, data->begin() + 33, nonce.begin());
  const uint8_t* ct = data->data() + 33;
  std::size_t ctLen = data->size() - kOverhead;
  const uint8_t* mac = data->data() + data->size() - 32;
  auto k = nip44MessageKeys(key, nonce);
  auto expected = macOf(k, nonce.data(), ct, ctLen);
  // The comparison takes the same time wherever the first difference lies. Nothing is deciphered
  // until it succeeds.
  if (CRYPTO_memcmp(expected.data(), mac, 32) != 0) return fail("nip44: invalid MAC");
  codec::Bytes padded = chacha20(k, ct, ctLen);
  if (padded.size() != ctLen) return fail("nip44: cipher failed");
  uint64_t len = readBE(padded.data(), 2);
  std::size_t prefix = 2;
  // Zero in the two-byte prefix marks the extended form, with the real length in the next four
  // bytes. Lengths that would have fitted the short form are refused, so each length has one valid
  // encoding.
  if (len == 0) {
    if (padded.size() < 6) return fail("nip44: invalid padding");
    len = readBE(padded.data() + 2, 4);
    prefix = 6;
    if (len < kExtendedThreshold) return fail("nip44: invalid padding");
  }
  // The limit is tested before the padded length is computed from len. Requiring the exact size
  // also keeps the copy below inside the buffer.
  if (len == 0 || len > kMaxNip44Plaintext || padded.size() != prefix + nip44PaddedLength(len))
    return fail("nip44: invalid padding");
  return std::string(padded.begin() + static_cast<std::ptrdiff_t>(prefix),
                     padded.begin() + static_cast<std::ptrdiff_t>(prefix + len));
}

}  // namespace hg::nostr
