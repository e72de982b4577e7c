// The zap branch of the LNURL-pay callback: reading and checking the
// "nostr" parameter, and the zap values (receipt, relays, sender, note) of
// one callback.
// Thread safety: pure apart from logging and the read-only server key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lnurl/invoice.h"
#include "platform/base/result.h"
#include "platform/nostr/event.h"

namespace hg {

// How many of a zap request's relays a receipt is published to; the rest
// are dropped, so a hostile request cannot keep a watcher busy for hours.
inline constexpr std::size_t kMaxZapRelays = 50;

struct ZapReading {
  enum class Outcome {
    None,    // no zap request (absent, or not an event: a plain payment)
    Valid,   // zap holds the verified request
    Reject,  // refuse the callback with reason
  };
  Outcome outcome = Outcome::None;
  std::optional<ZapRequest> zap;
  std::string reason;
};

// Reads the "nostr" parameter of a callback for msat: parse, signature, a
// tag whose name begins with "p", then the rules a zap request must keep
// (checkZapRules). Logs each refusal.
ZapReading readZapRequest(const std::string& nostrParam, int64_t msat);

// What a verified zap request must hold for the callback's amount: at most
// one "p" tag, at most one "e" tag, an "amount" tag (if any) equal to msat,
// an "a" tag (if any) that is an event coordinate "<kind>:<64 hex
// pubkey>:<d tag>". The reason names the rule broken.
Result<void> checkZapRules(const nostr::Event& zap, int64_t msat);
// Whether text is an event coordinate: a decimal kind, a 64-digit
// lower-case hex public key, a d tag (any text, possibly empty).
bool isEventCoordinate(std::string_view text);

// The relays named by the zap request: only ws:// and wss:// URLs, at most
// kMaxZapRelays of them, in their order.
std::vector<std::string> zapRelays(const nostr::Event& zap);

struct ZapValues {
  nostr::Event receipt;  // the empty event when no receipt could be made
  std::string sender;
  std::string note;
};
// The receipt for the issued invoice, signed with serverKey, and the texts
// that notifications show.
ZapValues zapValues(const std::string& invoice, const nostr::Event& zap, const std::string& serverKey);

}  // namespace hg
