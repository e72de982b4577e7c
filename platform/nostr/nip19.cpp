/*
 * Converts between raw 32-byte values or pointer records and their bech32 text. Encoding goes from
 * hex to bytes to 5-bit groups to text; decoding runs the same path backwards and then picks the
 * payload layout by prefix. Simple keys and ids fill hex, while pointers go through the record
 * reader, which fills the remaining fields.
 */
#include "platform/nostr/nip19.h"

#include "platform/base/format.h"
#include "platform/codec/codec.h"

namespace hg::nostr {

namespace {

// Longest NIP-19 text accepted; pointers with many relays are long, but
// nothing legitimate comes near this.
constexpr std::size_t kMaxNip19Length = 5000;

// The 32 bytes are 256 bits, which make 52 groups of 5 once the last is filled up with four zero
// bits.
Result<std::string> encode32(std::string_view hrp, std::string_view hex) {
  if (hex.size() != 64) return fail(Sprintf("%s: value must be 64 hex digits", hrp));
  auto bytes = codec::hexDecode(hex);
  if (!bytes) return fail(Sprintf("%s: value is not hex", hrp));
  auto data5 = codec::convertBits(*bytes, 8, 5, true);
  if (!data5) return fail(Sprintf("%s: cannot regroup bits", hrp));
  return codec::bech32Encode(hrp, *data5);
}

// Reads the TLV records of a pointer: type 0 is the special value, 1 a
// relay, 2 the author, 3 the kind (32-bit big-endian). Unknown types are
// skipped; a record that runs past the end fails.
Result<void> readTlv(const std::vector<uint8_t>& b, Nip19& out, bool specialIsText) {
  // A flag is needed because an naddr may carry an empty identifier, which would look the same as
  // a missing one in out.special.
  bool haveSpecial = false;
  std::size_t i = 0;
  while (i < b.size()) {
    // Type and length take a byte each, so both must be present before either is read. One record
    // thus holds at most 255 bytes of value.
    if (i + 2 > b.size()) return fail(Sprintf("%s: truncated TLV", out.prefix));
    uint8_t type = b[i];
    std::size_t len = b[i + 1];
    i += 2;
    if (i + len > b.size()) return fail(Sprintf("%s: truncated TLV", out.prefix));
    const uint8_t* v = b.data() + i;
    switch (type) {
      case 0:
        if (specialIsText) {
          out.special.assign(reinterpret_cast<const char*>(v), len);
        } else {
          if (len != 32) return fail(Sprintf("%s: special value must be 32 bytes", out.prefix));
          out.special = codec::hexEncode(v, len);
        }
        haveSpecial = true;
        break;
      case 1:
        // Relays add up in order, whereas a repeated special value, author or kind replaces the
        // earlier one.
        out.relays.emplace_back(reinterpret_cast<const char*>(v), len);
        break;
      case 2:
        if (len != 32) return fail(Sprintf("%s: author must be 32 bytes", out.prefix));
        out.author = codec::hexEncode(v, len);
        break;
      case 3:
        if (len != 4) return fail(Sprintf("%s: kind must be 4 bytes", out.prefix));
        // The top byte is widened before its shift so that it cannot reach the sign bit of an int.
        // Bytes 0, 0, 117, 71 give 117 * 256 + 71 = 30023.
        out.kindValue = (static_cast<long long>(v[0]) << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
        break;
      default:
        break;
    }
    i += len;
  }
  if (!haveSpecial) return fail(Sprintf("%s: missing special value", out.prefix));
  return {};
}

}  // namespace

Result<Nip19> nip19Decode(std::string_view text) {
  auto b32 = codec::bech32Decode(text, kMaxNip19Length);
  if (!b32) return fail(b32.error());
  auto bytes = codec::convertBits(b32->data, 5, 8, false);
  if (!bytes) return fail("nip19: invalid padding");
  Nip19 out;
  // Set before anything else, since isKey and the error texts of readTlv both read it.
  out.prefix = b32->hrp;
  if (out.isKey()) {
    if (bytes->size() != 32) return fail(Sprintf("%s: value must be 32 bytes, got %d", out.prefix, bytes->size()));
    out.hex = codec::hexEncode(*bytes);
    return out;
  }
  if (out.prefix == "nprofile" || out.prefix == "nevent") {
    auto r = readTlv(*bytes, out, false);
    if (!r) return fail(r.error());
    return out;
  }
  if (out.prefix == "naddr") {
    auto r = readTlv(*bytes, out, true);
    if (!r) return fail(r.error());
    // An empty author or a kind still at -1 means that no such record was read. Only naddr
    // requires the two; for nevent and nprofile they may be absent.
    if (out.author.empty()) return fail("naddr: missing author");
    if (out.kindValue < 0) return fail("naddr: missing kind");
    return out;
  }
  return fail(Sprintf("nip19: unknown prefix %s", out.prefix));
}

Result<std::string> encodeNpub(std::string_view pubkeyHex) { return encode32("npub", pubkeyHex); }
Result<std::string> encodeNsec(std::string_view privkeyHex) { return encode32("nsec", privkeyHex); }
Result<std::string> encodeNote(std::string_view idHex) { return encode32("note", idHex); }

}  // namespace hg::nostr
