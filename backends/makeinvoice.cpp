#include "backends/makeinvoice.h"

#include "backends/branches.h"
#include "backends/commando.h"
#include "platform/base/overload.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

namespace hg {

Result<std::string> MakeInvoice(const LNParams& params) {
  if (!params.Backend) return fail("missing backend params");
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
                    },
                    *params.Backend);
}

}  // namespace hg
