/*
 * Turns bytes into hex, Base64 and bech32 text and back. The hex and Base64 decoders give nullopt
 * on bad input, while the bech32 decoder gives an error with its reason. Both bech32 directions
 * run the expanded prefix and the 5-bit values through one checksum routine, so encoder and
 * decoder must keep the same order of values. Bech32 data stays in 5-bit groups here; a caller
 * with whole bytes regroups them through convertBits before encoding and after decoding.
 */
#include "platform/codec/codec.h"

#include <array>

namespace hg::codec {

std::string hexEncode(const uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty input gives an empty value, which is distinct from the nullopt of a failure.
std::optional<Bytes> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigitValue(hex[2 * i]), lo = hexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const uint8_t* p, std::size_t n) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left fills one character and the top 2 bits of the next; the other 4 bits are zero.
  // So 0xFF gives values 63 and 48, written "/w==".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

static int b64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<Bytes> base64Decode(std::string_view t) {
  if (t.size() % 4) return std::nullopt;
  Bytes out;
  out.reserve(t.size() / 4 * 3);
  for (std::size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t[i + k];
      // Padding counts only as the third or fourth character of the final group; elsewhere '='
      // falls through to b64Val, which refuses it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = b64Val(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
    // Non-canonical trailing bits are refused, as strict decoders do.
    if (pad == 1 && (v[2] & 3)) return std::nullopt;
    // With two pads only 2 bits of the second character are data. "QQ==" decodes to 0x41, but
    // "QR==" has a low bit set and fails, so each byte string has one accepted spelling.
    if (pad == 2 && (v[1] & 15)) return std::nullopt;
  }
  return out;
}

static const char* kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder: each step shifts in 5 bits and folds the 5 bits pushed out back in
// through gen.
static uint32_t polymod(const std::vector<uint8_t>& v) {
  static const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t x : v) {
    uint8_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ x;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Puts the high bits of each character first, then a zero, then the low 5 bits: "bc" becomes 3 3 0
// 2 3.
static std::vector<uint8_t> hrpExpand(std::string_view hrp) {
  std::vector<uint8_t> r;
  r.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) r.push_back(static_cast<uint8_t>(c) >> 5);
  r.push_back(0);
  for (char c : hrp) r.push_back(static_cast<uint8_t>(c) & 31);
  return r;
}

Result<Bech32> bech32Decode(std::string_view s, std::size_t maxLength) {
  if (maxLength && s.size() > maxLength) return fail("bech32: string too long");
  bool lower = false, upper = false;
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return fail("bech32: invalid character");
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return fail("bech32: mixed case");
  // The last '1' separates, since the data alphabet has no '1' but the prefix may contain one.
  std::size_t pos = s.rfind('1');
  if (pos == std::string_view::npos || pos == 0) return fail("bech32: missing separator");
  // Guarantees six characters after the separator, which the removal of the checksum at the end
  // relies on.
  if (pos + 7 > s.size()) return fail("bech32: too short checksum");
  Bech32 out;
  for (char c : s.substr(0, pos)) out.hrp += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::vector<uint8_t> values;
  values.reserve(s.size() - pos - 1);
  // Character -> 5-bit value (or -1), built once from the alphabet.
  static const auto kValue = [] {
    std::array<int8_t, 128> v;
    v.fill(-1);
    for (int i = 0; kCharset[i]; ++i) v[static_cast<unsigned char>(kCharset[i])] = static_cast<int8_t>(i);
    return v;
  }();
  for (char c : s.substr(pos + 1)) {
    char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    int8_t f = kValue[static_cast<unsigned char>(lc) & 127];
    if (f < 0) return fail("bech32: invalid data character");
    values.push_back(static_cast<uint8_t>(f));
  }
  std::vector<uint8_t> all = hrpExpand(out.hrp);
  all.insert(all.end(), values.begin(), values.end());
  if (polymod(all) != 1) return fail("bech32: invalid checksum");
  out.data.assign(values.begin(), values.end() - 6);
  return out;
}

std::string bech32Encode(std::string_view hrp, const std::vector<uint8_t>& data5) {
  std::vector<uint8_t> v = hrpExpand(hrp);
  v.insert(v.end(), data5.begin(), data5.end());
  // Six zeros hold the place of the checksum; XORing the remainder with 1 then makes the finished
  // string's remainder 1, as bech32Decode demands.
  v.insert(v.end(), 6, 0);
  uint32_t mod = polymod(v) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t d : data5) out += kCharset[d & 31];
  // Most significant group first: i = 0 takes bits 25 to 29, i = 5 the lowest five.
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

// For example, the byte 255 from 8 to 5 bits gives 31, leaves three one bits, and padding makes
// them 28. Going back, 31 and 28 give 255 with two zero bits over, which is accepted.
std::optional<std::vector<uint8_t>> convertBits(const std::vector<uint8_t>& in, int from, int to, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  std::vector<uint8_t> out;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    if (v >> from) return std::nullopt;
    acc = acc << from | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
    // Drops bits already written, so acc stays small however long the input is.
    acc &= (1u << bits) - 1;
  }
  if (pad) {
    if (bits) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace hg::codec
