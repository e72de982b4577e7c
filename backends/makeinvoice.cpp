#include "backends/makeinvoice.h"

#include "backends/branches.h"
#include "backends/commando.h"
#include "backends/nwc.h"
#include "platform/base/overload.h"
#include "platform/base/redact.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/exec/await.h"

#include <optional>
#include <variant>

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

DescriptionHash hashOf(const LNParams& params) {
  DescriptionHash h;
  if (params.UseDescriptionHash) {
    crypto::Hash32 d = crypto::sha256(params.Description);
    h.hexh = codec::hexEncode(d.data(), d.size());
    h.b64h = codec::base64Encode(d.data(), d.size());
  }
  return h;
}

// The kinds with a transport of their own (otherCall) are not reached over HTTP.
bool reachedOverHttp(const BackendParams& b) {
  return !std::holds_alternative<CommandoParams>(b) && !std::holds_alternative<NWCParams>(b);
}

// The request of a kind reached over HTTP. One entry per kind; a new kind
// adds its step here and in the two below.
InvoiceCall httpCall(const LNParams& params, const Settings& s) {
  const DescriptionHash h = hashOf(params);
  return std::visit(Overload{
                        [&](const LNDParams& b) -> InvoiceCall { return lndInvoiceRequest(b, params, s, h); },
                        [&](const LNBitsParams& b) -> InvoiceCall { return lnbitsInvoiceRequest(b, params, s); },
                        [&](const SparkoParams& b) -> InvoiceCall { return sparkoInvoiceRequest(b, params, s, h); },
                        [&](const CommandoParams&) -> InvoiceCall { return fail("not an HTTP backend"); },
                        [&](const EclairParams& b) -> InvoiceCall { return eclairInvoiceRequest(b, params, s, h); },
                        [&](const LNPayParams& b) -> InvoiceCall { return lnpayInvoiceRequest(b, params, s, h); },
                        [&](const NWCParams&) -> InvoiceCall { return fail("not an HTTP backend"); },
                    },
                    *params.Backend);
}

// httpCall's request handed to the client: the call's awaitable, or the
// failure to make the request. The request goes into the client's own
// record of the call at once, so the frame that awaits it holds no copy.
Result<boost::asio::awaitable<InvoiceAnswer>> startHttpCall(const LNParams& params, const Settings& s, Cancel cancel) {
  InvoiceCall call = httpCall(params, s);
  if (!call) return fail(call.error());
  return httpc::fetch(std::move(*call), std::move(cancel));
}

// The answer to httpCall's request, read by its kind.
Result<std::string> readHttpCall(const LNParams& params, InvoiceAnswer resp) {
  return std::visit(Overload{
                        [&](const LNDParams&) { return readLndInvoice(std::move(resp)); },
                        [&](const LNBitsParams&) { return readLnbitsInvoice(std::move(resp)); },
                        [&](const SparkoParams& b) { return readSparkoInvoice(b, params, std::move(resp)); },
                        [&](const CommandoParams&) -> Result<std::string> { return fail("not an HTTP backend"); },
                        [&](const EclairParams& b) { return readEclairInvoice(b, std::move(resp)); },
                        [&](const LNPayParams& b) { return readLnpayInvoice(b, std::move(resp)); },
                        [&](const NWCParams&) -> Result<std::string> { return fail("not an HTTP backend"); },
                    },
                    *params.Backend);
}

// The step of a kind with a transport of its own, not started (no frame of
// this function's own while it runs).
InvoiceTask otherCall(const LNParams& params, const Settings& s, const Cancel& cancel) {
  if (const auto* b = std::get_if<CommandoParams>(&*params.Backend)) return commandoInvoice(*b, params, s, cancel);
  return nwcInvoiceAsync(std::get<NWCParams>(*params.Backend), params, s);
}

// Every backend's error passes here on its way to the caller, which shows it
// in answers and log lines: no credential of the record goes with it.
Result<std::string> redacted(const LNParams& params, Result<std::string> r) {
  if (r) return r;
  return fail(Error{r.error().kind, redactCredentials(r.error().text, credentialsOf(*params.Backend))});
}

}  // namespace

// Only what the wait needs stays in this frame: the request is built and the
// answer read by ordinary functions.
InvoiceTask MakeInvoiceAsync(const LNParams& params, const Settings& s, Cancel cancel) {
  if (!params.Backend) co_return fail("missing backend params");
  if (!reachedOverHttp(*params.Backend)) co_return redacted(params, co_await otherCall(params, s, cancel));
  Result<boost::asio::awaitable<InvoiceAnswer>> call = startHttpCall(params, s, std::move(cancel));
  if (!call) co_return redacted(params, fail(call.error()));
  InvoiceAnswer resp = co_await std::move(*call);
  co_return redacted(params, readHttpCall(params, std::move(resp)));
}

Result<std::string> MakeInvoice(const LNParams& params, const Settings& s) {
  return exec::runToEnd(MakeInvoiceAsync(params, s, exec::currentCancel()));
}

}  // namespace hg
