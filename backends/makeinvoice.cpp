#include "backends/makeinvoice.h"

#include "backends/branches.h"
#include "backends/commando.h"
#include "backends/nwc.h"
#include "platform/base/overload.h"
#include "platform/base/redact.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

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

Result<std::string> dispatch(const LNParams& params) {
  DescriptionHash h;
  if (params.UseDescriptionHash) {
    crypto::Hash32 d = crypto::sha256(params.Description);
    h.hexh = codec::hexEncode(d.data(), d.size());
    h.b64h = codec::base64Encode(d.data(), d.size());
  }
  return std::visit(Overload{
                        [&](const LNDParams& b) { return lndInvoice(b, params, h); },
                        [&](const LNBitsParams& b) { return lnbitsInvoice(b, params, h); },
                        [&](const SparkoParams& b) { return sparkoInvoice(b, params, h); },
                        [&](const CommandoParams& b) { return commandoInvoice(b, params); },
                        [&](const EclairParams& b) { return eclairInvoice(b, params, h); },
                        [&](const LNPayParams& b) { return lnpayInvoice(b, params, h); },
                        [&](const NWCParams& b) { return nwcInvoice(b, params); },
                    },
                    *params.Backend);
}

}  // namespace

// Every backend's error passes here on its way to the caller, which shows it
// in answers and log lines: no credential of the record goes with it.
Result<std::string> MakeInvoice(const LNParams& params) {
  if (!params.Backend) return fail("missing backend params");
  auto r = dispatch(params);
  if (r) return r;
  return fail(Error{r.error().kind, redactCredentials(r.error().text, credentialsOf(*params.Backend))});
}

}  // namespace hg
