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

// The invoice call of a kind reached over HTTP: its request, and the reading
// of the answer by that kind.
using ReadAnswer = Result<std::string> (*)(const LNParams&, InvoiceAnswer);
struct HttpStep {
  InvoiceCall request;
  ReadAnswer read;
};

// One entry per kind; none for a kind with a transport of its own
// (otherCall). A new kind adds its step here.
std::optional<HttpStep> httpStep(const LNParams& params, const Settings& s) {
  using Step = std::optional<HttpStep>;
  return std::visit(
      Overload{
          [&](const LNDParams& b) -> Step {
            return HttpStep{lndInvoiceRequest(b, params, s, hashOf(params)),
                            [](const LNParams&, InvoiceAnswer r) { return readLndInvoice(std::move(r)); }};
          },
          [&](const LNBitsParams& b) -> Step {
            return HttpStep{lnbitsInvoiceRequest(b, params, s),
                            [](const LNParams&, InvoiceAnswer r) { return readLnbitsInvoice(std::move(r)); }};
          },
          [&](const SparkoParams& b) -> Step {
            return HttpStep{sparkoInvoiceRequest(b, params, s, hashOf(params)),
                            [](const LNParams& p, InvoiceAnswer r) {
                              return readSparkoInvoice(std::get<SparkoParams>(*p.Backend), p, std::move(r));
                            }};
          },
          [&](const CommandoParams&) -> Step { return std::nullopt; },
          [&](const EclairParams& b) -> Step {
            return HttpStep{eclairInvoiceRequest(b, params, s, hashOf(params)),
                            [](const LNParams& p, InvoiceAnswer r) {
                              return readEclairInvoice(std::get<EclairParams>(*p.Backend), std::move(r));
                            }};
          },
          [&](const LNPayParams& b) -> Step {
            return HttpStep{lnpayInvoiceRequest(b, params, s, hashOf(params)),
                            [](const LNParams& p, InvoiceAnswer r) {
                              return readLnpayInvoice(std::get<LNPayParams>(*p.Backend), std::move(r));
                            }};
          },
          [&](const NWCParams&) -> Step { return std::nullopt; },
      },
      *params.Backend);
}

// httpStep's request handed to the client (the call's awaitable, or the
// failure to make the request) with its reader; none for a kind with a
// transport of its own. The request goes into the client's own record of
// the call at once, so the frame that awaits it holds no copy.
struct HttpCall {
  Result<boost::asio::awaitable<InvoiceAnswer>> call;
  ReadAnswer read;
};
std::optional<HttpCall> startHttpCall(const LNParams& params, const Settings& s, const Cancel& cancel) {
  std::optional<HttpStep> step = httpStep(params, s);
  if (!step) return std::nullopt;
  if (!step->request) return HttpCall{fail(step->request.error()), step->read};
  return HttpCall{httpc::fetch(std::move(*step->request), cancel), step->read};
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
  std::optional<HttpCall> http = startHttpCall(params, s, cancel);
  if (!http) co_return redacted(params, co_await otherCall(params, s, cancel));
  if (!http->call) co_return redacted(params, fail(http->call.error()));
  InvoiceAnswer resp = co_await std::move(*http->call);
  co_return redacted(params, http->read(params, std::move(resp)));
}

Result<std::string> MakeInvoice(const LNParams& params, const Settings& s) {
  return exec::runToEnd(MakeInvoiceAsync(params, s, exec::currentCancel()));
}

}  // namespace hg
