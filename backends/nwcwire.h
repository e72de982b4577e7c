// The texts exchanged with a Nostr Wallet Connect wallet service (internal
// to this folder): what its info event offers, the request contents, and
// the reading of its answers and notifications. Contents travel encrypted
// (NIP-44 v2 when the wallet offers it, else NIP-04); sealing and opening
// are here too, keyed by the connection's two keys.
// Failures: "nwc: the wallet answered CODE: message" for an error answer,
// "nwc: ..." naming what could not be read otherwise.
// Thread safety: pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "backends/makeinvoice.h"
#include "backends/nwcuri.h"
#include "platform/base/result.h"
#include "platform/json/json.h"
#include "platform/nostr/event.h"
#include "platform/nostr/nip04.h"
#include "platform/nostr/nip44.h"

namespace hg {

inline constexpr int kNWCInfoKind = 13194;
inline constexpr int kNWCRequestKind = 23194;
inline constexpr int kNWCAnswerKind = 23195;
inline constexpr int kNWCNotificationNip04Kind = 23196;
inline constexpr int kNWCNotificationKind = 23197;

// What the wallet's info event offers; no event means NIP-04 and no
// notifications.
struct NWCInfo {
  bool nip44 = false;
  bool paymentNotifications = false;
};
NWCInfo readNWCInfo(const nostr::Event& info);

// The keys of one connection, for both encryptions.
struct NWCKeys {
  nostr::ConversationKey nip44{};
  nostr::SharedSecret nip04{};
};
Result<NWCKeys> nwcKeys(const NWCParams& p);
Result<std::string> nwcSeal(const std::string& plaintext, const NWCKeys& k, bool nip44);
// Opens either form: NIP-04 content carries "?iv=", NIP-44 never does.
Result<std::string> nwcOpen(const std::string& content, const NWCKeys& k);

// The request event (kind 23194, ["p", wallet], ["encryption","nip44_v2"]
// when used), signed by the client's secret; content is the sealed text.
Result<nostr::Event> nwcRequestEvent(const NWCParams& p, const NWCKeys& k, bool nip44, const std::string& plaintext);

// Seconds a made invoice stays payable.
inline constexpr int64_t kNWCInvoiceExpiry = 3600;

// {"method":"make_invoice","params":{"amount":msat, "description_hash":hex
// (hash mode) or "description":text, "expiry":s}}.
std::string nwcMakeInvoiceRequest(const LNParams& p);
// {"method":"lookup_invoice","params":{"payment_hash":hash}}.
std::string nwcLookupInvoiceRequest(const std::string& paymentHash);

// The "result" object of an answer to method, or the wallet's error.
Result<json::Value> readNWCAnswer(const std::string& plaintext, const std::string& method);
// The failure text of a request the wallet did not answer within timeout:
// "nwc: no answer from the wallet within 10 s" (whole seconds), else the
// milliseconds ("... within 250 ms").
std::string nwcNoAnswerText(std::chrono::milliseconds timeout);
// The invoice of a make_invoice result, unchanged.
Result<std::string> nwcInvoiceOf(const json::Value& result);

// An invoice's payment as the wallet tells it (lookup_invoice result or a
// payment_received notification).
struct NWCPayment {
  bool paid = false;
  std::string paymentHash;
  std::optional<int64_t> settledAt;  // Unix seconds
  std::string preimage;              // hex, "" when not given
};
NWCPayment readNWCPayment(const json::Value& result);
// A payment_received notification's payment; none for any other text.
std::optional<NWCPayment> readNWCNotification(const std::string& plaintext);

}  // namespace hg
