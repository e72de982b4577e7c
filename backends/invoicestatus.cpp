/*
 * Chooses the status request and the reader of its answer by the kind held in BackendParams. A
 * caller builds the request first, then hands the answer back with the same params and payment
 * hash, as nothing is remembered between the two calls.
 */
#include "backends/invoicestatus.h"

#include "backends/branches.h"
#include "platform/base/overload.h"

namespace hg {

std::optional<httpc::Request> invoiceStatusRequest(const BackendParams& b, const std::string& paymentHash,
                                                   const Settings& s) {
  return std::visit(
      Overload{
          [&](const LNDParams& p) -> std::optional<httpc::Request> { return lndStatusRequest(p, paymentHash, s); },
          [&](const LNBitsParams& p) -> std::optional<httpc::Request> {
            return lnbitsStatusRequest(p, paymentHash, s);
          },
          [](const auto&) -> std::optional<httpc::Request> { return std::nullopt; },
      },
      b);
}

Result<InvoiceStatus> readInvoiceStatus(const BackendParams& b, const std::string& paymentHash,
                                        const httpc::Response& answer) {
  if (std::holds_alternative<LNDParams>(b)) return readLndStatus(answer);
  if (std::holds_alternative<LNBitsParams>(b)) return readLnbitsStatus(paymentHash, answer);
  // Reached only for kinds that invoiceStatusRequest gives no request for.
  return fail("invoice status: " + backendKind(b) + " invoices are not watched");
}

}  // namespace hg
