/*
 * Wraps OpenSSL for hashing, HMAC and randomness, and libsecp256k1 for keys, signatures and ECDH.
 * The curve functions share one context from ctx(), whose first call seeds it through randomBytes.
 * Secret keys and other fixed-size inputs arrive as raw pointers without a length, so the caller
 * must supply as many readable bytes as the parameter name says. Rejected keys and signatures come
 * back as a failure or false, while failing randomness ends the process.
 */
#include "platform/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <cstdlib>
#include <cstring>

#include "platform/codec/codec.h"

namespace hg::crypto {

Hash32 sha256(const void* p, std::size_t n) {
  Hash32 out{};
  unsigned int len = 0;
  EVP_Digest(p, n, out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256Hex(std::string_view s) {
  Hash32 h = sha256(s);
  return codec::hexEncode(h.data(), h.size());
}

Hash32 hmacSha256(std::string_view key, std::string_view data) {
  Hash32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

void randomBytes(uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  randomBytes(b.data(), n);
  return b;
}

// The static initializer runs once even when several threads arrive together. Randomizing writes
// to the context, to blind secret-key operations, so it is done before the pointer is shared;
// later callers only read it and need no lock.
static const secp256k1_context* ctx() {
  static secp256k1_context* c = [] {
    secp256k1_context* k = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    uint8_t seed[32];
    randomBytes(seed, 32);
    if (!secp256k1_context_randomize(k, seed)) std::abort();
    return k;
  }();
  return c;
}

bool validSecretKey(const uint8_t* seckey32) { return secp256k1_ec_seckey_verify(ctx(), seckey32) == 1; }

Result<Hash32> xOnlyPublicKey(const uint8_t* seckey32) {
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(ctx(), &kp, seckey32)) return fail("invalid private key");
  secp256k1_xonly_pubkey xo;
  // The null argument drops the parity of y, which BIP-340 takes as even for an x-only key.
  if (!secp256k1_keypair_xonly_pub(ctx(), &xo, nullptr, &kp)) return fail("invalid private key");
  Hash32 out{};
  secp256k1_xonly_pubkey_serialize(ctx(), out.data(), &xo);
  return out;
}

Result<std::array<uint8_t, 64>> schnorrSignAux(const uint8_t* msg32, const uint8_t* seckey32, const uint8_t* aux32) {
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(ctx(), &kp, seckey32)) return fail("invalid private key");
  std::array<uint8_t, 64> sig{};
  if (!secp256k1_schnorrsig_sign32(ctx(), sig.data(), msg32, &kp, aux32)) return fail("signing failed");
  return sig;
}

Result<std::array<uint8_t, 64>> schnorrSign(const uint8_t* msg32, const uint8_t* seckey32) {
  uint8_t aux[32];
  randomBytes(aux, 32);
  return schnorrSignAux(msg32, seckey32, aux);
}

bool schnorrVerify(const uint8_t* sig64, const uint8_t* msg, std::size_t msgLen, const uint8_t* xonly32) {
  secp256k1_xonly_pubkey xo;
  if (!secp256k1_xonly_pubkey_parse(ctx(), &xo, xonly32)) return false;
  return secp256k1_schnorrsig_verify(ctx(), sig64, msg, msgLen, &xo) == 1;
}

static bool parsePub(const Bytes& pub, secp256k1_pubkey* out) {
  if (pub.size() == 32) {
    uint8_t c[33];
    // 0x02 marks an even y, so 32 bytes of x become a 33-byte compressed key. For ecdhX the choice
    // of y has no effect, since P and -P give results with the same x; ecdhSha256 hashes the
    // parity too, so there it matters.
    c[0] = 0x02;
    std::memcpy(c + 1, pub.data(), 32);
    return secp256k1_ec_pubkey_parse(ctx(), out, c, 33) == 1;
  }
  if (pub.size() == 33 || pub.size() == 65) return secp256k1_ec_pubkey_parse(ctx(), out, pub.data(), pub.size()) == 1;
  return false;
}

// Takes the place of the library's default hash so that ecdhX gets the raw x; y is ignored.
// Returning 0 would make secp256k1_ecdh report failure.
static int copyX(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(output, x32, 32);
  return 1;
}

Result<Hash32> ecdhX(const Bytes& pub, const uint8_t* seckey32) {
  secp256k1_pubkey pk;
  if (!parsePub(pub, &pk)) return fail("invalid public key");
  Hash32 out{};
  if (!secp256k1_ecdh(ctx(), out.data(), &pk, seckey32, copyX, nullptr)) return fail("invalid private key");
  return out;
}

Result<Hash32> ecdhSha256(const Bytes& pub33, const uint8_t* seckey32) {
  secp256k1_pubkey pk;
  if (!parsePub(pub33, &pk)) return fail("invalid public key");
  Hash32 out{};
  if (!secp256k1_ecdh(ctx(), out.data(), &pk, seckey32, nullptr, nullptr)) return fail("invalid private key");
  return out;
}

Result<Bytes> publicKeyCompressed(const uint8_t* seckey32) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(ctx(), &pk, seckey32)) return fail("invalid private key");
  Bytes out(33);
  // On entry len is the room in out; on return it is the number of bytes written.
  std::size_t len = 33;
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

Result<Bytes> ecdsaRecoverCompressed(const uint8_t* sig64, int recid, const uint8_t* hash32) {
  // Checked first because the library treats an id outside 0..3 as misuse and by default aborts.
  if (recid < 0 || recid > 3) return fail("invalid recovery id");
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx(), &sig, sig64, recid))
    return fail("invalid signature");
  secp256k1_pubkey pk;
  // Success yields the key that fits this signature and hash, so the caller must still compare it
  // with the one it expects.
  if (!secp256k1_ecdsa_recover(ctx(), &pk, &sig, hash32)) return fail("public key recovery failed");
  Bytes out(33);
  std::size_t len = 33;
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

}  // namespace hg::crypto
