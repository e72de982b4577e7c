#include "backends/makeinvoice.h"

#include "backends/branches.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

#if __has_include("backends/commando.h")
#include "backends/commando.h"
#else
namespace hg {
Result<std::string> commandoInvoice(const CommandoParams& b, const LNParams& p);
}
#endif

namespace hg {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16, fuzz builds).
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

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
