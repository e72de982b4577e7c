// Byte encodings: lower-case hex, standard Base64 with padding, and bech32
// (BIP-173, without the 90-character limit, which BOLT 11 does not keep).
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hg::codec {

using Bytes = std::vector<uint8_t>;

std::string hexEncode(const uint8_t* p, std::size_t n);
inline std::string hexEncode(const Bytes& b) { return hexEncode(b.data(), b.size()); }
inline std::string hexEncode(std::string_view b) {
  return hexEncode(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}
// The value of one hex digit (either case), or -1.
int hexDigitValue(char c);
// Accepts upper and lower case; fails on odd length or a non-hex digit.
std::optional<Bytes> hexDecode(std::string_view hex);

std::string base64Encode(const uint8_t* p, std::size_t n);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
inline std::string base64Encode(std::string_view b) {
  return base64Encode(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}
// Strict standard Base64 with padding (RFC 4648 alphabet); anything else fails.
std::optional<Bytes> base64Decode(std::string_view text);

struct Bech32 {
  std::string hrp;          // lower case
  std::vector<uint8_t> data;  // 5-bit groups, checksum removed
};
// Decodes bech32 (not bech32m). Mixed case, bad characters, a missing
// separator or a bad checksum fail. maxLength 0 means no limit.
Result<Bech32> bech32Decode(std::string_view text, std::size_t maxLength = 0);
std::string bech32Encode(std::string_view hrp, const std::vector<uint8_t>& data5);

// Regroups bits (8→5 with pad=true, 5→8 with pad=false, which rejects
// non-zero padding or an incomplete group of 5 or more bits).
std::optional<std::vector<uint8_t>> convertBits(const std::vector<uint8_t>& in, int from, int to, bool pad);

}  // namespace hg::codec
