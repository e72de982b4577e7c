// BOLT 11 invoice decoding: bech32 without a length limit, the amount and
// its multiplier, the timestamp, tagged fields and the payee recovered from
// the signature. Every malformed input is an error value; the work is
// linear in the length of the text.
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hg::ln {

struct RouteHop {
  std::string pubkey;  // 33-byte compressed key, hex
  std::string shortChannelId;  // "blockxtxxout"
  uint32_t feeBaseMsat = 0;
  uint32_t feeProportionalMillionths = 0;
  uint16_t cltvExpiryDelta = 0;
};

struct Invoice {
  std::string currency;         // "bc", "tb", "bcrt", "sb", ...
  std::optional<int64_t> msatoshi;  // none when the invoice names no amount
  int64_t timestamp = 0;        // Unix seconds
  int64_t expiry = 3600;        // seconds
  std::string paymentHash;      // 64 lower-case hex, "" when absent
  std::string paymentSecret;    // hex, "" when absent
  std::string description;      // tag d
  std::string descriptionHash;  // tag h, 64 lower-case hex, "" when absent
  std::string payee;            // 33-byte key hex: tag n, else recovered
  int64_t minFinalCltvExpiry = 18;
  std::vector<std::vector<RouteHop>> routeHints;
  std::string features;         // tag 9 as hex of its 5-bit words, "" when absent
  std::vector<std::string> fallbacks;  // tag f raw (version+hex)
  std::string signature;        // 64-byte signature hex
  int recoveryId = 0;
};

// What the decoded invoice is for.
enum class Bolt11Use {
  // Following an invoice the user's own node issued (its payment hash,
  // description hash and amount): the rules that only decide whether a payer
  // may pay are not applied, so an invoice without a payment secret, with a
  // required feature bit unknown here, or of a currency not listed here is
  // read. Everything else is checked as for Pay: checksum, amount and
  // multiplier, field lengths, d or h, the signature (low-S with n).
  Track,
  // Paying: every reader rule, so those three are refused as well.
  Pay,
};

Result<Invoice> decodeBolt11(std::string_view text, Bolt11Use use = Bolt11Use::Track);

}  // namespace hg::ln
