// Zap receipts (kind 9735), the zap request's serialisation and relay list.
// Thread safety: pure except for the clock and the server key (read-only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/nostr/event.h"

namespace hg {

// Compact JSON: id, pubkey, created_at, kind, tags, content, sig, then the
// extra members; HTML-safe escaping. The same request always gives the same text.
Result<std::string> serializeZapRequest(const nostr::Event& zapRequest);

// Receipt signed with the server key, dated now (datePaidReceipt dates it
// at payment); its tags: the first "p"-prefixed tag, "P", "bolt11",
// "description", then copies of the first "e"-prefixed tag and of the
// first tag named "a" when the request has them; the empty event and an error when no
// usable key or no "p" tag.
Result<nostr::Event> CreateNostrReceipt(const std::string& invoice, const nostr::Event& zapRequest,
                                        const std::string& serverKey);

// The receipt draft dated at paidAt (Unix seconds) and signed again: a
// receipt tells when the invoice was paid, not when it was issued.
Result<void> datePaidReceipt(nostr::Event& receipt, int64_t paidAt, const std::string& serverKey);

// The elements after the first of the first "relays"-prefixed tag; empty otherwise.
std::vector<std::string> ExtractNostrRelays(const nostr::Event& zapRequest);

// SHA-256 of the text as 64 lower-case hex digits.
std::string Nip57DescriptionHash(std::string_view text);

}  // namespace hg
