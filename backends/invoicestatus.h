// Invoice status on the user's own backend, for the payment watcher: the
// request that asks whether the invoice of a payment hash is paid, and the
// reading of its answer. LND (GET /v1/invoice/<hash>) and LNbits
// (GET /api/v1/payments/<hash>) are asked; other kinds are not watched.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backends/backend.h"
#include "platform/base/result.h"
#include "platform/httpc/client.h"

namespace hg {

// The status request with the backend's credentials and transport settings
// (newBackendClient), or none for a kind whose invoices are not watched.
std::optional<httpc::Request> invoiceStatusRequest(const BackendParams& b, const std::string& paymentHash,
                                                   const Settings& s);

// What one status answer says, and the text the watcher writes to standard
// output for it ("" for none).
// Where the backend tells them (see each kind's reader): the preimage, 64
// lower-case hex digits, and when the invoice was settled, in Unix seconds.
// LND gives both ("r_preimage", "settle_date"); LNbits the preimage
// ("preimage"); a kind without either leaves them empty, and the watcher
// dates the payment when it saw it.
struct InvoiceStatus {
  bool paid = false;
  std::string note;
  std::string preimage;
  std::optional<int64_t> settledAt;
};

// Reads a status answer of the kind that invoiceStatusRequest asked. An
// answer that cannot be read fails; its text goes to standard output and
// the watch ends. LND: paid when "settled" is true (or "true"). LNbits: the
// body must be a JSON object; a boolean "paid" decides, any other "paid"
// counts as not paid yet.
Result<InvoiceStatus> readInvoiceStatus(const BackendParams& b, const std::string& paymentHash,
                                        const httpc::Response& answer);

}  // namespace hg
