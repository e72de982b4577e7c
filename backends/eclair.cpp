// Eclair HTTP API: POST /createinvoice with form fields.
#include "backends/branches.h"
#include "core/outbound.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace hg {

namespace {

// The value is copied in unescaped. What separates it from the next part is the boundary, so
// createInvoice draws a long random one.
std::string formPart(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

InvoiceCall createInvoice(const EclairParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h) {
  std::string base = text::startsWith(b.Host, "http") ? b.Host : "http://" + b.Host;
  httpc::Request r;
  r.method = "POST";
  r.url = base + "/" + "createinvoice";
  // A URL that does not pass ends the call here, before a body is built, so the caller gets an
  // error and no request.
  if (auto ok = httpc::validateUrl(r.method, r.url); !ok)
    return wrap(Sprintf("error creating http request to %s", b.Host), ok.error());

  // 30 random bytes become 60 hex characters, drawn anew for each request. The header and the body
  // must use this same string.
  std::string boundary = codec::hexEncode(crypto::randomBytes(30));
  r.body = formPart(boundary, "amountMsat", std::to_string(p.Msatoshi));
  if (p.UseDescriptionHash) {
    r.body += formPart(boundary, "descriptionHash", h.hexh);
  } else {
    r.body += formPart(boundary, "description", p.Description);
  }
  // The closing delimiter has two more dashes after the boundary, which tells the receiver that no
  // part follows.
  r.body += "--" + boundary + "--\r\n";
  // Basic credentials are user:password with an empty user name. With an empty password the
  // encoded text is ":" and the header reads "Basic Og==".
  r.headers = {
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Accept", "application/json"},
      {"Authorization", "Basic " + codec::base64Encode(":" + b.Password)},
  };
  r.timeout = kEclairTimeout;
  r.receiveBuffer = kBackendReceiveBuffer;
  r.tls = httpc::Tls::VerifySystem;
  applyAddressRule(r, s);
  return r;
}

Result<std::string> readCreated(const EclairParams& b, InvoiceAnswer resp) {
  if (!resp) return wrap(Sprintf("call to %s errored", b.Host), resp.error());

  // Parsed before the status check because both outcomes need JSON; a parse failure is reported
  // with a different text for each.
  auto v = json::parse(resp->body);
  if (resp->status >= 300) {
    if (!v) return wrap(Sprintf("failed to decode json error response '%s'", firstBytes(resp->body, 200)), v.error());
    // Only an object (or null) can carry the "error" member.
    if (!v->is_object() && !v->is_null())
      return fail(Sprintf("failed to decode json error response '%s': not a JSON object", firstBytes(resp->body, 200)));
    json::PathValue e = json::path(*v, "error");
    if (e.exists() && !e.isString() && e.type != json::PathValue::Type::Null)
      return fail(Sprintf("failed to decode json error response '%s': member \"error\" is not a string",
                          firstBytes(resp->body, 200)));
    // A missing or null "error" leaves the text after "eclair said: " empty.
    return fail(Sprintf("eclair said: %s", e.isString() ? e.text : std::string()));
  }
  if (!v) return wrap(Sprintf("failed to decode json good response '%s'", firstBytes(resp->body, 200)), v.error());
  json::PathValue serialized = json::path(*v, "serialized");
  // A good answer without a string "serialized" is a success with empty text, not an error, so
  // callers have to check for "".
  return serialized.isString() ? serialized.text : std::string();
}

}  // namespace

InvoiceCall eclairInvoiceRequest(const EclairParams& b, const LNParams& p, const Settings& s,
                                 const DescriptionHash& h) {
  auto r = createInvoice(b, p, s, h);
  if (!r) return wrap("error creating invoice on eclair", r.error());
  return r;
}

Result<std::string> readEclairInvoice(const EclairParams& b, InvoiceAnswer resp) {
  auto r = readCreated(b, std::move(resp));
  if (!r) return wrap("error creating invoice on eclair", r.error());
  return r;
}

}  // namespace hg
