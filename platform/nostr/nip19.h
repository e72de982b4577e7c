// NIP-19 bech32 entities: npub, nsec, note (encode and decode) and the TLV
// pointers nprofile, nevent, naddr (decode). Malformed text is an error.
// Thread safety: pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hg::nostr {

struct Nip19 {
  std::string prefix;  // "npub", "nsec", "note", "nprofile", "nevent", "naddr"
  // For npub/nsec/note: the 32-byte value as 64 lower-case hex. Empty for pointers.
  std::string hex;
  // Pointer fields (TLV): the special value (hex key or id; naddr: identifier),
  // relays, author (hex), kind (-1 when absent).
  std::string special;
  std::vector<std::string> relays;
  std::string author;
  long long kindValue = -1;
  bool isKey() const { return prefix == "npub" || prefix == "nsec" || prefix == "note"; }
};

Result<Nip19> nip19Decode(std::string_view text);
Result<std::string> encodeNpub(std::string_view pubkeyHex);
Result<std::string> encodeNsec(std::string_view privkeyHex);
Result<std::string> encodeNote(std::string_view idHex);

}  // namespace hg::nostr
