// The per-kind steps of MakeInvoice and of the invoice status (internal to
// this folder). A kind reached over HTTP has two ordinary functions for its
// invoice: the request, from the typed record, the invoice parameters, the
// settings and, in hash mode, the description hash values; and the reading
// of the call's outcome into the invoice text or the failure of that kind.
// MakeInvoiceAsync waits on the call between them, so that no frame of a
// kind's own stays alive while the backend works.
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

using InvoiceCall = Result<httpc::Request>;
using InvoiceAnswer = Result<httpc::Response>;
httpc::Request lndInvoiceRequest(const LNDParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h);
Result<std::string> readLndInvoice(InvoiceAnswer resp);
httpc::Request lnbitsInvoiceRequest(const LNBitsParams& b, const LNParams& p, const Settings& s);
Result<std::string> readLnbitsInvoice(InvoiceAnswer resp);
httpc::Request sparkoInvoiceRequest(const SparkoParams& b, const LNParams& p, const Settings& s,
                                    const DescriptionHash& h);
Result<std::string> readSparkoInvoice(const SparkoParams& b, const LNParams& p, InvoiceAnswer resp);
InvoiceCall eclairInvoiceRequest(const EclairParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h);
Result<std::string> readEclairInvoice(const EclairParams& b, InvoiceAnswer resp);
httpc::Request lnpayInvoiceRequest(const LNPayParams& b, const LNParams& p, const Settings& s,
                                   const DescriptionHash& h);
Result<std::string> readLnpayInvoice(const LNPayParams& b, InvoiceAnswer resp);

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
