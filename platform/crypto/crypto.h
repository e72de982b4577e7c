// Hashes, MACs, randomness (OpenSSL 3) and secp256k1 operations
// (libsecp256k1: BIP-340 Schnorr, x-only keys, ECDH, ECDSA recovery).
// Thread safety: every function may be called from any thread at once; the
// secp256k1 context is created once and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hg::crypto {

using Bytes = std::vector<uint8_t>;
using Hash32 = std::array<uint8_t, 32>;

Hash32 sha256(const void* p, std::size_t n);
inline Hash32 sha256(std::string_view s) { return sha256(s.data(), s.size()); }
inline Hash32 sha256(const Bytes& b) { return sha256(b.data(), b.size()); }
// Lower-case hex of the SHA-256 of s.
std::string sha256Hex(std::string_view s);

Hash32 hmacSha256(std::string_view key, std::string_view data);

// Cryptographically secure random bytes; aborts the process if the system
// generator fails (no key may ever be made from bad randomness).
void randomBytes(uint8_t* out, std::size_t n);
Bytes randomBytes(std::size_t n);

// BIP-340 x-only public key of a 32-byte secret key; fails on an invalid key.
Result<Hash32> xOnlyPublicKey(const uint8_t* seckey32);
// BIP-340 signature over a 32-byte message with fresh auxiliary randomness.
Result<std::array<uint8_t, 64>> schnorrSign(const uint8_t* msg32, const uint8_t* seckey32);
// Same, with caller-given auxiliary data (for test vectors).
Result<std::array<uint8_t, 64>> schnorrSignAux(const uint8_t* msg32, const uint8_t* seckey32, const uint8_t* aux32);
// True when sig64 is a valid BIP-340 signature of msg by the x-only key; false
// for an invalid key or signature.
bool schnorrVerify(const uint8_t* sig64, const uint8_t* msg, std::size_t msgLen, const uint8_t* xonly32);

// The x coordinate of secret·P (unhashed), P given compressed (33 bytes),
// uncompressed (65) or x-only (32, even y). Used by NIP-04.
Result<Hash32> ecdhX(const Bytes& pub, const uint8_t* seckey32);
// SHA-256 of the compressed point secret·P (libsecp256k1's default). BOLT 8.
Result<Hash32> ecdhSha256(const Bytes& pub33, const uint8_t* seckey32);

// Compressed (33-byte) public key of a secret key.
Result<Bytes> publicKeyCompressed(const uint8_t* seckey32);
bool validSecretKey(const uint8_t* seckey32);

// Recovers the compressed public key that made a compact recoverable ECDSA
// signature (64 bytes + recovery id 0..3) over a 32-byte hash.
Result<Bytes> ecdsaRecoverCompressed(const uint8_t* sig64, int recid, const uint8_t* hash32);

}  // namespace hg::crypto
