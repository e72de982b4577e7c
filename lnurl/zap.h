// The zap branch of the LNURL-pay callback: reading and checking the
// "nostr" parameter, and the zap values (receipt, relays, sender, note) of
// one callback.
// Thread safety: pure apart from logging and the read-only server key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lnurl/invoice.h"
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

// Reads the "nostr" parameter: parse, signature, a tag whose name begins
// with "p". Logs each refusal.
ZapReading readZapRequest(const std::string& nostrParam);

// The relays named by the zap request: only ws:// and wss:// URLs, at most
// kMaxZapRelays of them, in their order.
std::vector<std::string> zapRelays(const nostr::Event& zap);

struct ZapValues {
  nostr::Event receipt;  // the empty event when no receipt could be made
  std::string sender;
  std::string note;
};
// The receipt for the issued invoice and the texts that notifications show.
ZapValues zapValues(const std::string& invoice, const nostr::Event& zap);

}  // namespace hg
