/*
 * Derives a shared secret from one side's private key and the other's public key, then uses it
 * directly as the AES key for encrypting and decrypting messages. Both directions run through one
 * cipher helper, and the IV travels in the message text behind a "?iv=" marker. Failures at each
 * stage come back as error results and are passed up to the caller.
 */
#include "platform/nostr/nip04.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/base/format.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

namespace hg::nostr {

namespace {

// Largest ciphertext accepted for decryption (Base64 text).
constexpr std::size_t kMaxContent = 4 * 1024 * 1024;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Both callers cap their input at kMaxContent first, which keeps n within the int that OpenSSL
// takes.
Result<codec::Bytes> aes256cbc(bool encrypt, const uint8_t* in, std::size_t n, const SharedSecret& key,
                               const uint8_t* iv) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("nip04: cannot create cipher context");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    return fail("nip04: cipher initialisation failed");
  // Padding adds 1 to 16 bytes when encrypting: 9 bytes become 16, and 16 become 32. One spare
  // block is therefore enough, and the resize below cuts the buffer to the bytes really written.
  codec::Bytes out(n + 16);
  int len1 = 0, len2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len1, in, static_cast<int>(n)) != 1)
    return fail("nip04: cipher update failed");
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len1, &len2) != 1)
    return fail(encrypt ? "nip04: encryption failed" : "nip04: bad padding");
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace

Result<SharedSecret> nip04SharedSecret(std::string_view pubkeyHex, std::string_view privkeyHex) {
  if (pubkeyHex.size() != 64) return fail("nip04: public key must be 64 hex digits");
  auto pub = codec::hexDecode(pubkeyHex);
  if (!pub) return fail("nip04: public key is not hex");
  if (privkeyHex.size() != 64) return fail("nip04: private key must be 64 hex digits");
  auto sk = codec::hexDecode(privkeyHex);
  if (!sk) return fail("nip04: private key is not hex");
  // The private key goes in as a bare pointer without a size, so the 64-digit check above is what
  // guarantees 32 readable bytes.
  auto x = crypto::ecdhX(*pub, sk->data());
  if (!x) return fail(x.error());
  return *x;
}

Result<std::string> nip04Encrypt(std::string_view plaintext, const SharedSecret& key) {
  if (plaintext.size() > kMaxContent) return fail("nip04: message too long");
  uint8_t iv[16];
  crypto::randomBytes(iv, sizeof iv);
  auto ct = aes256cbc(true, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), key, iv);
  if (!ct) return fail(ct.error());
  return codec::base64Encode(*ct) + "?iv=" + codec::base64Encode(iv, sizeof iv);
}

Result<std::string> nip04Decrypt(std::string_view content, const SharedSecret& key) {
  if (content.size() > kMaxContent) return fail("nip04: content too long");
  // '?' is not in the Base64 alphabet, so the first match must be the separator. Adding 4 to its
  // position skips the marker itself.
  auto pos = content.find("?iv=");
  if (pos == std::string_view::npos) return fail("nip04: missing iv");
  auto ct = codec::base64Decode(content.substr(0, pos));
  auto iv = codec::base64Decode(content.substr(pos + 4));
  if (!ct || !iv) return fail("nip04: invalid base64");
  // The cipher reads 16 bytes through the IV pointer whatever the vector holds, so a shorter one
  // has to be stopped here.
  if (iv->size() != 16) return fail("nip04: iv must be 16 bytes");
  if (ct->empty() || ct->size() % 16 != 0) return fail("nip04: ciphertext is not whole blocks");
  auto pt = aes256cbc(false, ct->data(), ct->size(), key, iv->data());
  if (!pt) return fail(pt.error());
  return std::string(pt->begin(), pt->end());
}

}  // namespace hg::nostr
