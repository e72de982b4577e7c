// The per-kind steps of MakeInvoice and of the invoice status (internal to
// this folder). Each invoice step takes the typed record, the request, the
// settings (which outlive the step) and, in hash mode, the description hash values, and gives the invoice text or
// the failure of that kind. The steps are coroutines that wait on the
// backend without a thread; cancel ends the wait (the client went away).
// Thread safety: any number of calls at once; nothing is shared.
#pragma once

#include <chrono>
#include <string>

#include "backends/invoicestatus.h"
#include "backends/makeinvoice.h"
#include "platform/httpc/await.h"

namespace hg {

// SHA-256 of the description: 64 lower-case hex digits and 44 characters
// of standard base64. Both empty outside hash mode.
struct DescriptionHash {
  std::string hexh;
  std::string b64h;
};

InvoiceTask lndInvoice(const LNDParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h,
                       const Cancel& cancel);
InvoiceTask lnbitsInvoice(const LNBitsParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h,
                          const Cancel& cancel);
InvoiceTask sparkoInvoice(const SparkoParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h,
                          const Cancel& cancel);
InvoiceTask eclairInvoice(const EclairParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h,
                          const Cancel& cancel);
InvoiceTask lnpayInvoice(const LNPayParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h,
                         const Cancel& cancel);

// The invoice-status steps of the watched kinds (invoicestatus.h).
httpc::Request lndStatusRequest(const LNDParams& b, const std::string& paymentHash, const Settings& s);
Result<InvoiceStatus> readLndStatus(const httpc::Response& answer);
httpc::Request lnbitsStatusRequest(const LNBitsParams& b, const std::string& paymentHash, const Settings& s);
Result<InvoiceStatus> readLnbitsStatus(const std::string& paymentHash, const httpc::Response& answer);

// Time limits of the branches that do not use newBackendClient.
inline constexpr std::chrono::seconds kSparkoTimeout{3};
inline constexpr std::chrono::seconds kEclairTimeout{10};
inline constexpr std::chrono::seconds kLNPayTimeout{10};

// The first n bytes of s (error quotes of answer bodies).
inline std::string firstBytes(const std::string& s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

}  // namespace hg
