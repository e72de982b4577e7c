// LNPay wallet API: POST <base>/<wallet key>/invoice.
#include <cctype>

#include "backends/branches.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

namespace hg {

namespace {

// The wallet key as one path segment: real keys are letters, digits and
// "_", which stay as they are; anything else is percent-escaped so that a
// key cannot reach another path of the service.
std::string pathSegment(const std::string& s) {
  return text::percentEscape(s, [](unsigned char c) {
    return !(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~');
  });
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.size() < 4) return;  // too short to be a key; would mangle the text
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

httpc::Request lnpayInvoiceRequest(const LNPayParams& b, const LNParams& p, const Settings& s,
                                   const DescriptionHash& h) {
  json::Value body = json::Value::object();
  body["memo"] = p.Description;
  body["num_satoshis"] = p.Msatoshi / 1000;
  body["expiry"] = 0;
  body["passThru"] = nullptr;
  body["description_hash"] = p.UseDescriptionHash ? h.hexh : std::string();

  httpc::Request r;
  r.method = "POST";
  r.url = s.LNPayBaseURL + pathSegment(b.WalletInvoiceKey) + "/invoice";
  r.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"X-Api-Key", b.PublicAccessKey},
  };
  r.body = json::encode(body);
  r.timeout = kLNPayTimeout;
  r.receiveBuffer = kBackendReceiveBuffer;
  r.tls = httpc::Tls::VerifySystem;
  return r;
}

namespace {

Result<std::string> readGenerated(InvoiceAnswer resp) {
  if (!resp) return fail(resp.error());
  auto v = json::parse(resp->body);
  if (!v) return fail(v.error());
  if (resp->status >= 300) {
    json::PathValue message = json::path(*v, "message");
    if (message.isString() && !message.text.empty()) return fail(message.text);
    return fail(Sprintf("lnpay answered with status %d", resp->status));
  }
  json::PathValue pr = json::path(*v, "payment_request");
  return pr.isString() ? pr.text : std::string();
}

}  // namespace

Result<std::string> readLnpayInvoice(const LNPayParams& b, InvoiceAnswer resp) {
  auto r = readGenerated(std::move(resp));
  if (r) return r;
  Error e = r.error();
  // The wallet key is part of the URL, and so of transport error texts.
  replaceAll(e.text, pathSegment(b.WalletInvoiceKey), "[wallet key]");
  replaceAll(e.text, b.WalletInvoiceKey, "[wallet key]");
  replaceAll(e.text, b.PublicAccessKey, "[access key]");
  return wrap("error creating invoice on lnpay", e);
}

}  // namespace hg
