// NIP-04 encrypted direct messages: the shared secret is the x coordinate of
// the ECDH point (not hashed); AES-256-CBC, PKCS#7, fresh random IV; content
// is "base64(ciphertext)?iv=base64(iv)".
// Thread safety: pure (randomness from the system generator).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace hg::nostr {

using SharedSecret = std::array<uint8_t, 32>;

// Fails when the public key is not 64 hex digits of a valid point, or the
// private key is not valid.
Result<SharedSecret> nip04SharedSecret(std::string_view pubkeyHex, std::string_view privkeyHex);
Result<std::string> nip04Encrypt(std::string_view plaintext, const SharedSecret& key);
Result<std::string> nip04Decrypt(std::string_view content, const SharedSecret& key);

}  // namespace hg::nostr
