#include "backends/makeinvoice.h"

#include "backends/branches.h"
#include "backends/commando.h"
#include "backends/nwc.h"
#include "platform/base/overload.h"
#include "platform/base/redact.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/exec/await.h"

namespace hg {

namespace {
// The credentials of a backend record: its keys, and the password in its
// Host's user information (with or without a scheme).
std::vector<std::string> credentialsOf(const BackendParams& b) {
  return std::visit(Overload{
                        [](const LNDParams& p) { return std::vector{userinfoPassword(p.Host), p.Macaroon}; },
                        [](const LNBitsParams& p) { return std::vector{userinfoPassword(p.Host), p.Key}; },
                        [](const SparkoParams& p) { return std::vector{userinfoPassword(p.Host), p.Key}; },
                        [](const CommandoParams& p) { return std::vector{userinfoPassword(p.Host), p.Rune}; },
                        [](const EclairParams& p) { return std::vector{userinfoPassword(p.Host), p.Password}; },
                        [](const LNPayParams& p) { return std::vector{p.PublicAccessKey, p.WalletInvoiceKey}; },
                        [](const NWCParams& p) { return std::vector{p.URI, p.Secret}; },
                    },
                    b);
}

// One entry per kind; a new kind adds its step here.
InvoiceTask dispatch(const LNParams& params, const Settings& s, const Cancel& cancel) {
  DescriptionHash h;
  if (params.UseDescriptionHash) {
    crypto::Hash32 d = crypto::sha256(params.Description);
    h.hexh = codec::hexEncode(d.data(), d.size());
    h.b64h = codec::base64Encode(d.data(), d.size());
  }
  // The step is awaited here, so that h lives while it runs.
  co_return co_await std::visit(Overload{
                                    [&](const LNDParams& b) { return lndInvoice(b, params, s, h, cancel); },
                                    [&](const LNBitsParams& b) { return lnbitsInvoice(b, params, s, h, cancel); },
                                    [&](const SparkoParams& b) { return sparkoInvoice(b, params, s, h, cancel); },
                                    [&](const CommandoParams& b) { return commandoInvoice(b, params, s, cancel); },
                                    [&](const EclairParams& b) { return eclairInvoice(b, params, s, h, cancel); },
                                    [&](const LNPayParams& b) { return lnpayInvoice(b, params, s, h, cancel); },
                                    [&](const NWCParams& b) { return nwcInvoiceAsync(b, params, s); },
                                },
                                *params.Backend);
}

}  // namespace

// Every backend's error passes here on its way to the caller, which shows it
// in answers and log lines: no credential of the record goes with it.
InvoiceTask MakeInvoiceAsync(LNParams params, const Settings& s, Cancel cancel) {
  if (!params.Backend) co_return fail("missing backend params");
  auto r = co_await dispatch(params, s, cancel);
  if (r) co_return r;
  co_return fail(Error{r.error().kind, redactCredentials(r.error().text, credentialsOf(*params.Backend))});
}

Result<std::string> MakeInvoice(const LNParams& params, const Settings& s) {
  return exec::runToEnd(MakeInvoiceAsync(params, s, exec::currentCancel()));
}

}  // namespace hg
