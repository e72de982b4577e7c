// NIP-44 version 2 encrypted payloads: the conversation key (unhashed
// secp256k1 ECDH x coordinate, HKDF-extract with salt "nip44-v2"), per
// message keys (HKDF-expand over the nonce), power-of-two padding, ChaCha20
// and HMAC-SHA256 over nonce||ciphertext, compared in constant time; the
// payload is base64(0x02 || nonce || ciphertext || mac).
// Encryption writes plaintexts of 1..65535 bytes (the 2-byte length prefix
// every peer reads); decryption also reads the 6-byte extended prefix, up to
// kMaxNip44Plaintext bytes. Failures name what is wrong ("nip44: invalid
// MAC", "nip44: unknown encryption version", ...).
// Thread safety: pure (randomness from the system generator).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace hg::nostr {

using ConversationKey = std::array<uint8_t, 32>;

// Largest plaintext read from a payload (larger ones fail before decoding).
inline constexpr std::size_t kMaxNip44Plaintext = 4 * 1024 * 1024;

struct Nip44MessageKeys {
  std::array<uint8_t, 32> chachaKey;
  std::array<uint8_t, 12> chachaNonce;
  std::array<uint8_t, 32> hmacKey;
};

// The shared key of a private key (64 hex) and an x-only public key (64
// hex); symmetric. Fails on a key outside [1, n-1] or a point off the curve.
Result<ConversationKey> nip44ConversationKey(std::string_view privkeyHex, std::string_view pubkeyHex);
Nip44MessageKeys nip44MessageKeys(const ConversationKey& key, const std::array<uint8_t, 32>& nonce);
// Padded length of a plaintext of n bytes (n >= 1).
uint64_t nip44PaddedLength(uint64_t n);

// Encrypts with a fresh random nonce, or with the given one (test vectors).
Result<std::string> nip44Encrypt(std::string_view plaintext, const ConversationKey& key);
Result<std::string> nip44EncryptWithNonce(std::string_view plaintext, const ConversationKey& key,
                                          const std::array<uint8_t, 32>& nonce);
Result<std::string> nip44Decrypt(std::string_view payload, const ConversationKey& key);

}  // namespace hg::nostr
