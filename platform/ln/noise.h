// BOLT 8 transport as initiator: the Noise_XK_secp256k1_ChaChaPoly_SHA256
// handshake (acts one to three) and the encrypted message stream with its
// key rotation every 1000 uses of a key. These are pure state machines over
// byte buffers; the socket lives in commando.h. A responder exists for tests.
// Failures (bad version, bad key, bad tag, short input, oversized message)
// are error values; after any failure the state must be dropped.
// Thread safety: one state per connection, used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/base/result.h"

namespace hg::ln {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;

inline constexpr std::size_t kAct1Size = 50;
inline constexpr std::size_t kAct2Size = 50;
inline constexpr std::size_t kAct3Size = 66;
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kLengthHeader = 18;  // 2-byte length + 16-byte tag
inline constexpr std::size_t kTagSize = 16;

// HKDF-SHA256 with salt ck over ikm, 64 bytes of output split in two.
std::pair<Key32, Key32> hkdf2(const Key32& ck, const uint8_t* ikm, std::size_t ikmLen);
// ChaCha20-Poly1305 (IETF) with the 96-bit nonce 0^32 || LE64(n).
Bytes aeadEncrypt(const Key32& k, uint64_t n, const Bytes& ad, const uint8_t* p, std::size_t len);
Result<Bytes> aeadDecrypt(const Key32& k, uint64_t n, const Bytes& ad, const uint8_t* c, std::size_t len);

// One direction of the message stream: a key, its chaining key and nonce.
class CipherState {
 public:
  CipherState() = default;
  CipherState(const Key32& k, const Key32& ck) : k_(k), ck_(ck) {}
  Bytes encrypt(const uint8_t* p, std::size_t len);
  Result<Bytes> decrypt(const uint8_t* c, std::size_t len);

 private:
  void used();
  Key32 k_{}, ck_{};
  uint64_t n_ = 0;
};

// The two directions once the handshake is done.
class Transport {
 public:
  Transport(const Key32& sk, const Key32& rk, const Key32& ck) : send_(sk, ck), recv_(rk, ck) {}
  // Length header and body of one message; fails above kMaxMessage bytes.
  Result<Bytes> encryptMessage(const Bytes& msg);
  // The 18-byte encrypted header gives the body length (without its tag).
  Result<std::size_t> decryptLength(const uint8_t* header18);
  // The body of that length plus its 16-byte tag.
  Result<Bytes> decryptBody(const uint8_t* body, std::size_t lenWithTag);

 private:
  CipherState send_, recv_;
};

// The initiator's handshake. The ephemeral key is drawn at random unless a
// fixed one is given (test vectors only).
class Initiator {
 public:
  // localSecret: our static key (32 bytes); remoteStatic: the node's
  // compressed key (33 bytes). Fails on an invalid key.
  static Result<Initiator> create(const Key32& localSecret, const Bytes& remoteStatic,
                                  const Key32* ephemeralForTests = nullptr);
  // Act one: 50 bytes to send.
  Result<Bytes> act1();
  // Reads act two (50 bytes), returns act three (66 bytes) and the
  // transport keys.
  Result<std::pair<Bytes, Transport>> act2(const uint8_t* in, std::size_t len);

 private:
  Initiator() = default;
  void mixHash(const uint8_t* p, std::size_t n);
  Key32 ls_{}, e_{}, ck_{}, h_{}, tempK2_{};
  Bytes lsPub_, ePub_, rs_;
};

// The responder side, used only to test the initiator against itself.
class Responder {
 public:
  static Result<Responder> create(const Key32& localSecret, const Key32* ephemeralForTests = nullptr);
  // Reads act one, returns act two.
  Result<Bytes> act1(const uint8_t* in, std::size_t len);
  // Reads act three, returns the initiator's static key and the transport.
  Result<std::pair<Bytes, Transport>> act3(const uint8_t* in, std::size_t len);

 private:
  Responder() = default;
  void mixHash(const uint8_t* p, std::size_t n);
  Key32 ls_{}, e_{}, ck_{}, h_{}, tempK2_{};
  Bytes lsPub_, ePub_, re_;
};

}  // namespace hg::ln
