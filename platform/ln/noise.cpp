/*
 * Implements both sides of the handshake and the encrypted stream that follows it. Each ECDH
 * secret goes through hkdf2 into the chaining key ck and yields a one-act key, while h collects
 * the bytes exchanged and serves as associated data, so both sides must mix the same bytes in the
 * same order. The initiator runs create, act1 and act2, the responder create, act1 and act3, each
 * once. The last step splits ck into two keys for a Transport, whose two CipherStates then count
 * nonces and rotate keys on their own.
 */
#include "platform/ln/noise.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/base/format.h"
#include "platform/crypto/crypto.h"

namespace hg::ln {

namespace {

// Both sides hash these exact bytes into their first ck and h, so changing a character makes the
// first tag check fail.
constexpr std::string_view kProtocolName = "Noise_XK_secp256k1_ChaChaPoly_SHA256";
constexpr std::string_view kPrologue = "lightning";
// Counts uses of a key, not messages. A message takes two uses, header and body, so a key lasts
// for 500 messages.
constexpr uint64_t kRotateAfter = 1000;

std::string_view sv(const uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

Key32 toKey(const crypto::Hash32& h) {
  Key32 k;
  std::memcpy(k.data(), h.data(), 32);
  return k;
}

Key32 sha256Cat(const Key32& a, const uint8_t* p, std::size_t n) {
  Bytes buf(a.begin(), a.end());
  buf.insert(buf.end(), p, p + n);
  return toKey(crypto::sha256(buf));
}

// Four zero bytes, then n in little-endian order: 999 is 0x3e7 and gives 00 00 00 00 e7 03
// followed by six zeros.
void nonce12(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Result<Bytes> ecdh(const Bytes& pub, const Key32& sec) {
  auto r = crypto::ecdhSha256(pub, sec.data());
  if (!r) return fail(Sprintf("noise: ECDH failed: %s", r.error().text));
  return Bytes(r->begin(), r->end());
}

}  // namespace

// Extract, then expand with empty info: prk = HMAC(ck, ikm), T1 = HMAC(prk, 01), T2 = HMAC(prk, T1
// then 02). The handshake takes T1 as the next ck and T2 as the key. A null ikm of length 0 is
// allowed; the final key split uses it.
std::pair<Key32, Key32> hkdf2(const Key32& ck, const uint8_t* ikm, std::size_t ikmLen) {
  crypto::Hash32 prk = crypto::hmacSha256(sv(ck.data(), 32), sv(ikm, ikmLen));
  std::string_view prkv = sv(prk.data(), 32);
  const uint8_t one = 1;
  crypto::Hash32 t1 = crypto::hmacSha256(prkv, sv(&one, 1));
  uint8_t buf[33];
  std::memcpy(buf, t1.data(), 32);
  buf[32] = 2;
  crypto::Hash32 t2 = crypto::hmacSha256(prkv, sv(buf, 33));
  return {toKey(t1), toKey(t2)};
}

Bytes aeadEncrypt(const Key32& k, uint64_t n, const Bytes& ad, const uint8_t* p, std::size_t len) {
  uint8_t iv[12];
  nonce12(n, iv);
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The tag follows the ciphertext: a 2-byte length gives 18 bytes, and an empty text gives the
  // 16-byte tag alone.
  Bytes out(len + kTagSize);
  int outl = 0;
  // With a valid key and nonce these calls do not fail short of memory
  // exhaustion; a failure leaves a ciphertext the peer will refuse.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, k.data(), iv) != 1) return {};
  // A null output pointer tells OpenSSL that the input is associated data, which must be fed
  // before the text.
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1)
    return {};
  if (len > 0 && EVP_EncryptUpdate(ctx.get(), out.data(), &outl, p, static_cast<int>(len)) != 1) return {};
  // The tag can be read once the final step has run.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &outl) != 1) return {};
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + len) != 1) return {};
  return out;
}

Result<Bytes> aeadDecrypt(const Key32& k, uint64_t n, const Bytes& ad, const uint8_t* c, std::size_t len) {
  // Without this check the subtraction below would wrap around for short input: 15 - 16 becomes a
  // huge size.
  if (len < kTagSize) return fail("noise: ciphertext too short");
  uint8_t iv[12];
  nonce12(n, iv);
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::size_t plen = len - kTagSize;
  Bytes out(plen);
  int outl = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, k.data(), iv) != 1)
    return fail("noise: cipher set-up failed");
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1)
    return fail("noise: cipher failed");
  if (plen > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &outl, c, static_cast<int>(plen)) != 1)
    return fail("noise: cipher failed");
  // Copied because the OpenSSL call takes a pointer to non-const data.
  Bytes tag(c + plen, c + len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1)
    return fail("noise: cipher failed");
  // The tag is verified here. The text already stands in out by then, but it is handed back only
  // after this check has passed.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + plen, &outl) != 1) return fail("noise: bad authentication tag");
  return out;
}

// --- message stream ------------------------------------------------------

void CipherState::used() {
  // Nonces 0 to 999 are used with one key. The 1000th use derives the next key with ck_ as salt
  // and the old key as input, and the count restarts, so no nonce repeats under a key. Both ends
  // must rotate at the same use or nothing after it decrypts.
  if (++n_ == kRotateAfter) {
    auto [ck, k] = hkdf2(ck_, k_.data(), k_.size());
    ck_ = ck;
    k_ = k;
    n_ = 0;
  }
}

Bytes CipherState::encrypt(const uint8_t* p, std::size_t len) {
  Bytes c = aeadEncrypt(k_, n_, {}, p, len);
  used();
  return c;
}

Result<Bytes> CipherState::decrypt(const uint8_t* c, std::size_t len) {
  auto p = aeadDecrypt(k_, n_, {}, c, len);
  // A failed decrypt leaves the nonce and key as they were.
  if (!p) return p;
  used();
  return p;
}

Result<Bytes> Transport::encryptMessage(const Bytes& msg) {
  // The length travels in two bytes, so 65535 is the largest size that fits.
  if (msg.size() > kMaxMessage) return fail(Sprintf("noise: message of %d bytes is too large", msg.size()));
  uint8_t l[2] = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size() & 0xff)};
  // The header must be encrypted before the body, since each takes the next nonce and the receiver
  // decrypts in that order. A 300-byte message has the length bytes 1 and 44 and goes out as 18 +
  // 300 + 16 = 334 bytes.
  Bytes out = send_.encrypt(l, 2);
  Bytes body = send_.encrypt(msg.data(), msg.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The result excludes the tag: bytes 1 and 44 give 300, so the caller reads 316 bytes and passes
// them to decryptBody before it decrypts another header.
Result<std::size_t> Transport::decryptLength(const uint8_t* header18) {
  auto l = recv_.decrypt(header18, kLengthHeader);
  if (!l) return fail(l.error());
  return (std::size_t{(*l)[0]} << 8) | (*l)[1];
}

Result<Bytes> Transport::decryptBody(const uint8_t* body, std::size_t lenWithTag) {
  return recv_.decrypt(body, lenWithTag);
}

namespace {

// What both sides start a handshake from: the local public key, a fresh
// ephemeral key pair (fixed ones in tests), ck = SHA-256 of the protocol name,
// and h = that hash mixed with the prologue.
struct HandshakeStart {
  Bytes lsPub;
  Key32 e{};
  Bytes ePub;
  Key32 ck{}, h{};
};

Result<HandshakeStart> startHandshake(const Key32& localSecret, const Key32* ephemeralForTests) {
  HandshakeStart st;
  auto lsPub = crypto::publicKeyCompressed(localSecret.data());
  if (!lsPub) return fail("noise: invalid local key");
  st.lsPub = std::move(*lsPub);
  if (ephemeralForTests) {
    st.e = *ephemeralForTests;
  } else {
    // A secret key must lie between 1 and the curve order minus 1. Random bytes outside that range
    // are drawn again.
    do crypto::randomBytes(st.e.data(), st.e.size());
    while (!crypto::validSecretKey(st.e.data()));
  }
  auto ePub = crypto::publicKeyCompressed(st.e.data());
  if (!ePub) return fail("noise: invalid ephemeral key");
  st.ePub = std::move(*ePub);
  st.ck = toKey(crypto::sha256(kProtocolName));
  st.h = sha256Cat(st.ck, reinterpret_cast<const uint8_t*>(kPrologue.data()), kPrologue.size());
  return st;
}

// The sending half of acts one and two: ck, k = HKDF(ck, secret); c = the
// tag of an empty text under k with h as associated data; h = H(h || c).
// The act is a zero version byte, the ephemeral public key and c.
struct ActOut {
  Bytes act;
  Key32 k{};
};
// Updates the caller's ck and h in place. The caller must have mixed ePub into h first, because
// the receiver does so before it checks the tag.
ActOut sendAct(Key32& ck, Key32& h, const Bytes& ePub, const Bytes& secret) {
  auto [nextCk, k] = hkdf2(ck, secret.data(), secret.size());
  ck = nextCk;
  Bytes c = aeadEncrypt(k, 0, Bytes(h.begin(), h.end()), nullptr, 0);
  h = sha256Cat(h, c.data(), c.size());
  // Sized once and filled in place: growing a one-byte vector by insert
  // trips a false -Warray-bounds of GCC 12 inside libstdc++.
  ActOut out{Bytes(1 + ePub.size() + c.size()), k};
  // Byte 0 keeps its zero as the version. The key fills bytes 1 to 33 and the tag bytes 34 to 49,
  // 50 in all, which are the offsets the reading side uses.
  std::copy(ePub.begin(), ePub.end(), out.act.begin() + 1);
  std::copy(c.begin(), c.end(), out.act.begin() + 1 + static_cast<std::ptrdiff_t>(ePub.size()));
  return out;
}

}  // namespace

// --- initiator -----------------------------------------------------------

void Initiator::mixHash(const uint8_t* p, std::size_t n) { h_ = sha256Cat(h_, p, n); }

Result<Initiator> Initiator::create(const Key32& localSecret, const Bytes& remoteStatic,
                                    const Key32* ephemeralForTests) {
  Initiator s;
  // Only the length is checked here; the point itself is first used by the ECDH in act1.
  if (remoteStatic.size() != 33) return fail("noise: remote key must be 33 bytes");
  auto start = startHandshake(localSecret, ephemeralForTests);
  if (!start) return fail(start.error());
  s.ls_ = localSecret;
  s.lsPub_ = std::move(start->lsPub);
  s.e_ = start->e;
  s.ePub_ = std::move(start->ePub);
  s.rs_ = remoteStatic;
  s.ck_ = start->ck;
  s.h_ = start->h;
  // The responder mixes in its own public key at this place. With the wrong node key the two
  // hashes part here, and the responder rejects act one's tag.
  s.mixHash(s.rs_.data(), s.rs_.size());
  return s;
}

// Must run once: a second call would mix the ephemeral key and a new tag into h again, and act two
// would no longer verify.
Result<Bytes> Initiator::act1() {
  mixHash(ePub_.data(), ePub_.size());
  auto es = ecdh(rs_, e_);
  if (!es) return fail(es.error());
  return sendAct(ck_, h_, ePub_, *es).act;
}

Result<std::pair<Bytes, Transport>> Initiator::act2(const uint8_t* in, std::size_t len) {
  // Checked before in is read, so the fixed offsets below stay within the buffer.
  if (len != kAct2Size) return fail("noise: act two read failed");
  if (in[0] != 0) return fail(Sprintf("noise: act two bad version %d", int{in[0]}));
  Bytes re(in + 1, in + 34);
  auto ee = ecdh(re, e_);
  if (!ee) return fail("noise: act two bad public key");
  mixHash(re.data(), re.size());
  auto [ck2, k2] = hkdf2(ck_, ee->data(), ee->size());
  ck_ = ck2;
  Bytes h(h_.begin(), h_.end());
  auto p = aeadDecrypt(k2, 0, h, in + 34, 16);
  if (!p) return fail("noise: act two bad tag");
  // Mixed in after the check, because the tag was made over h without itself.
  mixHash(in + 34, 16);

  // Act three.
  h.assign(h_.begin(), h_.end());
  // Nonce 1, because act two's tag already used nonce 0 with this same key.
  Bytes c = aeadEncrypt(k2, 1, h, lsPub_.data(), lsPub_.size());
  mixHash(c.data(), c.size());
  // Brings our static secret into the keys. The responder reaches the same value from our public
  // key and its ephemeral secret.
  auto se = ecdh(re, ls_);
  if (!se) return fail(se.error());
  auto [ck3, k3] = hkdf2(ck_, se->data(), se->size());
  ck_ = ck3;
  h.assign(h_.begin(), h_.end());
  Bytes t = aeadEncrypt(k3, 0, h, nullptr, 0);
  // The first key sends and the second receives; the responder assigns them the other way round.
  // Both directions start their rotation from the same ck_.
  auto [sk, rk] = hkdf2(ck_, nullptr, 0);
  // The braces make a vector of one zero byte, the version. With the 49-byte encrypted key and the
  // 16-byte tag that gives 66 bytes.
  Bytes out{0};
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), t.begin(), t.end());
  return std::pair<Bytes, Transport>{std::move(out), Transport(sk, rk, ck_)};
}

// --- responder (tests) ---------------------------------------------------

void Responder::mixHash(const uint8_t* p, std::size_t n) { h_ = sha256Cat(h_, p, n); }

Result<Responder> Responder::create(const Key32& localSecret, const Key32* ephemeralForTests) {
  Responder s;
  auto start = startHandshake(localSecret, ephemeralForTests);
  if (!start) return fail(start.error());
  s.ls_ = localSecret;
  s.lsPub_ = std::move(start->lsPub);
  s.e_ = start->e;
  s.ePub_ = std::move(start->ePub);
  s.ck_ = start->ck;
  s.h_ = start->h;
  s.mixHash(s.lsPub_.data(), s.lsPub_.size());
  return s;
}

Result<Bytes> Responder::act1(const uint8_t* in, std::size_t len) {
  if (len != kAct1Size) return fail("noise: act one read failed");
  if (in[0] != 0) return fail(Sprintf("noise: act one bad version %d", int{in[0]}));
  re_.assign(in + 1, in + 34);
  auto es = ecdh(re_, ls_);
  if (!es) return fail("noise: act one bad public key");
  mixHash(re_.data(), re_.size());
  auto [ck, k1] = hkdf2(ck_, es->data(), es->size());
  ck_ = ck;
  Bytes h(h_.begin(), h_.end());
  if (!aeadDecrypt(k1, 0, h, in + 34, 16)) return fail("noise: act one bad tag");
  mixHash(in + 34, 16);

  // The second half answers with act two. It needs h and ck_ as act one left them, so it must
  // follow the tag check.
  mixHash(ePub_.data(), ePub_.size());
  auto ee = ecdh(re_, e_);
  if (!ee) return fail(ee.error());
  ActOut out = sendAct(ck_, h_, ePub_, *ee);
  // Kept because act three's first part is encrypted under this key with nonce 1.
  tempK2_ = out.k;
  return out.act;
}

Result<std::pair<Bytes, Transport>> Responder::act3(const uint8_t* in, std::size_t len) {
  if (len != kAct3Size) return fail("noise: act three read failed");
  if (in[0] != 0) return fail(Sprintf("noise: act three bad version %d", int{in[0]}));
  Bytes h(h_.begin(), h_.end());
  // Bytes 1 to 49 hold the initiator's 33-byte static key and its tag; the closing tag is in bytes
  // 50 to 65.
  auto rs = aeadDecrypt(tempK2_, 1, h, in + 1, 49);
  if (!rs) return fail("noise: act three bad ciphertext");
  // The ciphertext is mixed in, not the decrypted key, as the initiator does.
  mixHash(in + 1, 49);
  auto se = ecdh(*rs, e_);
  if (!se) return fail("noise: act three bad public key");
  auto [ck3, k3] = hkdf2(ck_, se->data(), se->size());
  ck_ = ck3;
  h.assign(h_.begin(), h_.end());
  if (!aeadDecrypt(k3, 0, h, in + 50, 16)) return fail("noise: act three bad tag");
  // Reversed against the initiator: the first key receives here.
  auto [rk, sk] = hkdf2(ck_, nullptr, 0);
  return std::pair<Bytes, Transport>{*rs, Transport(sk, rk, ck_)};
}

}  // namespace hg::ln
