// The Nostr Wallet Connect backend: invoices made and looked up by the
// user's wallet service through the relays of its connection URI.
// Each wallet has one connection set (one connection per relay), shared by
// all its requests and payment watches, opened on first use and closed
// kNWCIdle after the last one ends. A connection set reads the wallet's
// info event first (NIP-44 v2 when its "encryption" tag lists nip44_v2,
// else NIP-04; payment notifications when its "notifications" tag lists
// payment_received), subscribes to answers, then sends each request to
// every connected relay; the first answer by the wallet that names the
// request's id decides, anything else is ignored.
// Failures: the wallet's error answer ("nwc: the wallet answered CODE:
// message"), no relay reachable, every relay gone, no answer within
// the params' Timeout (kNWCTimeout unless changed), an answer that cannot be
// read.
// Thread safety: any thread may call; completions run on the relay loop
// thread (platform/nostr/relay_async.h relayLoop) and must not block.
// Nothing waits on a thread except nwcInvoice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backends/makeinvoice.h"
#include "backends/nwcuri.h"
#include "backends/nwcwire.h"
#include "platform/base/result.h"

namespace hg {

inline constexpr std::chrono::seconds kNWCIdle{30};

// make_invoice: the wallet's invoice unchanged. In hash mode the invoice
// must carry the requested description hash.
// Relay connections follow the address rule of s (core/outbound.h), which
// outlives the call.
void nwcMakeInvoice(const NWCParams& b, const LNParams& p, const Settings& s,
                    std::function<void(Result<std::string>)> done);
// The same, waiting for the answer (the synchronous MakeInvoice).
Result<std::string> nwcInvoice(const NWCParams& b, const LNParams& p, const Settings& s);
// The same as a coroutine: suspended, holding no thread, until the answer.
InvoiceTask nwcInvoiceAsync(NWCParams b, LNParams p, const Settings& s);

// lookup_invoice by payment hash.
void nwcLookupInvoice(const NWCParams& b, const std::string& paymentHash, const Settings& s,
                      std::function<void(Result<NWCPayment>)> done);

// Calls onPaid for a payment_received notification of the payment hash
// while the returned handle lives (only when the wallet offers them).
std::shared_ptr<void> nwcWatchPayment(const NWCParams& b, const std::string& paymentHash, const Settings& s,
                                      std::function<void(const NWCPayment&)> onPaid);

}  // namespace hg
