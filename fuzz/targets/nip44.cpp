// NIP-44 v2 payloads as a peer sends them, opened with a fixed key; a payload
// that opens is exactly what sealing its plaintext with its nonce gives.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "platform/codec/codec.h"
#include "platform/nostr/nip44.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto in = hg::fuzz::text(data, size);
  hg::nostr::ConversationKey key{};
  key.fill(7);
  auto plain = hg::nostr::nip44Decrypt(in, key);
  if (!plain || plain->size() > 65535) return 0;
  auto raw = hg::codec::base64Decode(in);
  if (!raw || raw->size() < 33) hg::fuzz::broken("an opened payload does not decode");
  std::array<uint8_t, 32> nonce;
  std::copy(raw->begin() + 1, raw->begin() + 33, nonce.begin());
  auto again = hg::nostr::nip44EncryptWithNonce(*plain, key, nonce);
  if (!again || *again != in) hg::fuzz::broken("an opened payload seals to other text");
  return 0;
}
