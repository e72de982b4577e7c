#include "platform/ln/bolt11.h"

#include <array>

#include "platform/base/format.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

namespace hg::ln {

namespace {

using Words = std::vector<uint8_t>;  // 5-bit groups
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kTimestampWords = 7;
constexpr std::size_t kSignatureWords = 104;  // 520 bits: 64-byte R||S + recovery id

// Tags of the tagged fields.
constexpr uint8_t kTagP = 1, kTagR = 3, kTag9 = 5, kTagX = 6, kTagF = 9, kTagD = 13, kTagS = 16,
                  kTagN = 19, kTagH = 23, kTagC = 24;

// Even feature bits this decoder knows; any other even bit set is a required
// feature nobody here understands, and the invoice is refused.
constexpr std::array<int, 5> kKnownEvenFeatures{8, 14, 16, 24, 48};

// Big-endian bit string of words, regrouped into bytes; trailing bits that
// do not fill a byte are dropped (they are the writer's zero padding).
Bytes wordsToBytes(const Words& w, std::size_t from, std::size_t count) {
  Bytes out;
  out.reserve(count * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    acc = (acc << 5) | w[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The hrp bytes followed by the data words packed into bytes, the last byte
// padded with zero bits: what the signature commits to.
Bytes signingPreimage(const std::string& hrp, const Words& w, std::size_t count) {
  Bytes out(hrp.begin(), hrp.end());
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    acc = (acc << 5) | w[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (8 - bits)) & 0xff));
  return out;
}

// A big-endian number of words; fails when it does not fit in 63 bits.
Result<int64_t> wordsToInt(const Words& w, std::size_t from, std::size_t count, const char* tag) {
  uint64_t v = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (v > (uint64_t{1} << 58) - 1) return fail(Sprintf("invoice field %s is too large", tag));
    v = (v << 5) | w[i];
  }
  return static_cast<int64_t>(v);
}

bool isKnownCurrency(std::string_view c) {
  return c == "bc" || c == "tb" || c == "tbs" || c == "bcrt" || c == "sb";
}

// Amount part of the hrp: decimal digits and an optional multiplier, into
// millisatoshi. 1 bitcoin is 10^11 millisatoshi.
Result<int64_t> parseAmount(std::string_view a) {
  int64_t mulNum = 100000000000;  // msat per unit
  int64_t div = 1;
  char last = a.back();
  if (last < '0' || last > '9') {
    switch (last) {
      case 'm': mulNum = 100000000; break;
      case 'u': mulNum = 100000; break;
      case 'n': mulNum = 100; break;
      case 'p': mulNum = 1; div = 10; break;
      default: return fail(Sprintf("invalid amount multiplier '%s'", std::string(1, last)));
    }
    a.remove_suffix(1);
  }
  if (a.empty()) return fail("invalid amount: no digits");
  __int128 v = 0;
  for (char c : a) {
    if (c < '0' || c > '9') return fail("invalid amount: not a decimal number");
    v = v * 10 + (c - '0');
    if (v > static_cast<__int128>(INT64_MAX) * 10) return fail("invalid amount: too large");
  }
  if (div == 10 && v % 10 != 0) return fail("invalid amount: sub-millisatoshi precision");
  __int128 msat = v * mulNum / div;
  if (msat > INT64_MAX) return fail("invalid amount: too large");
  return static_cast<int64_t>(msat);
}

// Unknown even feature bits make the invoice unusable.
Result<void> checkFeatures(const Words& w, std::size_t from, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    uint8_t word = w[from + count - 1 - i];
    for (int b = 0; b < 5; ++b) {
      if (!(word >> b & 1)) continue;
      int bit = static_cast<int>(i) * 5 + b;
      if (bit % 2 != 0) continue;
      bool known = false;
      for (int k : kKnownEvenFeatures) known = known || k == bit;
      if (!known) return fail(Sprintf("invoice requires unknown feature bit %d", bit));
    }
  }
  return {};
}

Result<std::vector<RouteHop>> parseRoute(const Bytes& b) {
  constexpr std::size_t kHop = 33 + 8 + 4 + 4 + 2;
  if (b.empty() || b.size() % kHop != 0) return fail("invalid route hint length");
  auto be = [&](std::size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
  };
  std::vector<RouteHop> hops;
  for (std::size_t at = 0; at < b.size(); at += kHop) {
    RouteHop h;
    h.pubkey = codec::hexEncode(b.data() + at, 33);
    uint64_t scid = be(at + 33, 8);
    h.shortChannelId = Sprintf("%dx%dx%d", scid >> 40, (scid >> 16) & 0xffffff, scid & 0xffff);
    h.feeBaseMsat = static_cast<uint32_t>(be(at + 41, 4));
    h.feeProportionalMillionths = static_cast<uint32_t>(be(at + 45, 4));
    h.cltvExpiryDelta = static_cast<uint16_t>(be(at + 49, 2));
    hops.push_back(std::move(h));
  }
  return hops;
}

// s is the upper half of the 64-byte signature; low-S means s <= n/2.
bool isLowS(const uint8_t* sig64) {
  static constexpr uint8_t kHalfOrder[32] = {
      0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};
  for (int i = 0; i < 32; ++i) {
    if (sig64[32 + i] != kHalfOrder[i]) return sig64[32 + i] < kHalfOrder[i];
  }
  return true;
}

// s := n - s, turning a high-S signature into its low-S twin.
void negateS(uint8_t* sig64) {
  static constexpr uint8_t kOrder[32] = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
      0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = int{kOrder[i]} - int{sig64[32 + i]} - borrow;
    borrow = d < 0;
    sig64[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
}

}  // namespace

Result<Invoice> decodeBolt11(std::string_view text, Bolt11Use use) {
  const bool pay = use == Bolt11Use::Pay;
  auto b = codec::bech32Decode(text, 0);
  if (!b) return fail(Sprintf("invalid invoice: %s", b.error().text));
  const std::string& hrp = b->hrp;
  const Words& w = b->data;

  // Human-readable part: "ln", the currency (letters), an optional amount.
  if (hrp.size() < 3 || hrp.compare(0, 2, "ln") != 0) return fail("invalid invoice: prefix is not ln");
  std::size_t i = 2;
  while (i < hrp.size() && hrp[i] >= 'a' && hrp[i] <= 'z') ++i;
  Invoice inv;
  inv.currency = hrp.substr(2, i - 2);
  if (inv.currency.empty()) return fail("invalid invoice: no currency");
  // A known currency followed by a multiplier letter is an amount without
  // digits ("lnbcm"), not a currency of its own.
  if (!isKnownCurrency(inv.currency) && std::string_view("munp").find(inv.currency.back()) != std::string_view::npos &&
      isKnownCurrency(std::string_view(inv.currency).substr(0, inv.currency.size() - 1))) {
    return fail("invalid invoice: invalid amount: no digits");
  }
  if (pay && !isKnownCurrency(inv.currency)) return fail(Sprintf("invalid invoice: unknown currency '%s'", inv.currency));
  if (i < hrp.size()) {
    auto amount = parseAmount(std::string_view(hrp).substr(i));
    if (!amount) return fail(Sprintf("invalid invoice: %s", amount.error().text));
    inv.msatoshi = *amount;
  }

  if (w.size() < kTimestampWords + kSignatureWords) return fail("invalid invoice: too short");
  const std::size_t sigAt = w.size() - kSignatureWords;
  {
    uint64_t ts = 0;
    for (std::size_t k = 0; k < kTimestampWords; ++k) ts = (ts << 5) | w[k];
    inv.timestamp = static_cast<int64_t>(ts);
  }

  bool haveHash = false, haveSecret = false, haveD = false, haveH = false, haveN = false;
  bool haveX = false, haveC = false;
  Bytes payeeN;
  std::size_t at = kTimestampWords;
  while (at < sigAt) {
    if (at + 3 > sigAt) return fail("invalid invoice: truncated tagged field");
    uint8_t tag = w[at];
    std::size_t len = (std::size_t{w[at + 1]} << 5) | w[at + 2];
    at += 3;
    if (at + len > sigAt) return fail("invalid invoice: tagged field runs past the signature");
    const std::size_t from = at;
    at += len;
    switch (tag) {
      case kTagP:  // wrong lengths are skipped, as the format asks of readers
        if (len == 52 && !haveHash) {
          inv.paymentHash = codec::hexEncode(wordsToBytes(w, from, len));
          haveHash = true;
        }
        break;
      case kTagS:
        if (len == 52 && !haveSecret) {
          inv.paymentSecret = codec::hexEncode(wordsToBytes(w, from, len));
          haveSecret = true;
        }
        break;
      case kTagH:
        if (len == 52 && !haveH) {
          inv.descriptionHash = codec::hexEncode(wordsToBytes(w, from, len));
          haveH = true;
        }
        break;
      case kTagN:
        if (len == 53 && !haveN) {
          payeeN = wordsToBytes(w, from, len);
          haveN = true;
        }
        break;
      case kTagD:
        if (!haveD) {
          Bytes d = wordsToBytes(w, from, len);
          inv.description.assign(d.begin(), d.end());
          haveD = true;
        }
        break;
      case kTagX:
        if (!haveX) {
          auto v = wordsToInt(w, from, len, "x");
          if (!v) return fail(Sprintf("invalid invoice: %s", v.error().text));
          inv.expiry = *v;
          haveX = true;
        }
        break;
      case kTagC:
        if (!haveC) {
          auto v = wordsToInt(w, from, len, "c");
          if (!v) return fail(Sprintf("invalid invoice: %s", v.error().text));
          inv.minFinalCltvExpiry = *v;
          haveC = true;
        }
        break;
      case kTagR: {
        auto hops = parseRoute(wordsToBytes(w, from, len));
        if (!hops) return fail(Sprintf("invalid invoice: %s", hops.error().text));
        inv.routeHints.push_back(std::move(*hops));
        break;
      }
      case kTag9: {
        if (pay) {
          auto ok = checkFeatures(w, from, len);
          if (!ok) return fail(Sprintf("invalid invoice: %s", ok.error().text));
        }
        inv.features.clear();
        for (std::size_t k = from; k < from + len; ++k) inv.features += codec::hexEncode(&w[k], 1);
        break;
      }
      case kTagF: {
        if (len == 0) break;
        uint8_t version = w[from];
        if (version > 18) break;  // unknown fallback versions are skipped
        Bytes prog = wordsToBytes(w, from + 1, len - 1);
        inv.fallbacks.push_back(codec::hexEncode(&version, 1) + codec::hexEncode(prog));
        break;
      }
      default:
        break;  // unknown tags (and m, the payment metadata) are skipped
    }
  }

  if (!haveHash) return fail("invalid invoice: no payment hash");
  if (pay && !haveSecret) return fail("invalid invoice: no payment secret");
  if (haveD == haveH) {
    return fail(haveD ? "invalid invoice: both description and description hash"
                      : "invalid invoice: no description or description hash");
  }

  Bytes sig = wordsToBytes(w, sigAt, kSignatureWords);  // exactly 65 bytes
  inv.signature = codec::hexEncode(sig.data(), 64);
  inv.recoveryId = sig[64];
  if (inv.recoveryId > 3) return fail("invalid invoice: bad recovery id");
  Bytes pre = signingPreimage(hrp, w, sigAt);
  crypto::Hash32 digest = crypto::sha256(pre);
  const bool lowS = isLowS(sig.data());
  // With an explicit payee the signature must be canonical. Without one a
  // high-S signature is accepted: its recovery id names the point of the
  // low-S form, so recovery runs on that form.
  if (haveN && !lowS) return fail("invalid invoice: signature is not low-S");
  if (!lowS) negateS(sig.data());
  auto recovered = crypto::ecdsaRecoverCompressed(sig.data(), inv.recoveryId, digest.data());
  if (!recovered) return fail("invalid invoice: signature is not recoverable");
  if (haveN && *recovered != payeeN) return fail("invalid invoice: signature does not match payee");
  inv.payee = codec::hexEncode(*recovered);
  return inv;
}

}  // namespace hg::ln
