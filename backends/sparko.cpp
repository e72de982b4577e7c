// Core Lightning through the Sparko plugin: JSON-RPC over HTTP POST.
#include "backends/branches.h"
#include "core/outbound.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

namespace hg {

// Adds the RPC path only when it is missing, after dropping one trailing slash, so "node", "node/"
// and "node/rpc" all give "node/rpc".
std::string sparkoURL(const std::string& host) {
  if (text::endsWith(host, "/rpc")) return host;
  std::string base = host;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/rpc";
}

namespace {

// Shared by the request and its failure text, so an error names the method that was really called.
std::string methodOf(const LNParams& p) { return p.UseDescriptionHash ? "invoicewithdescriptionhash" : "invoice"; }

httpc::Request call(const SparkoParams& b, const std::string& method, const json::Value& params, const Settings& s) {
  json::Value msg = json::Value::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = "0";
  msg["method"] = method;
  msg["params"] = params;

  httpc::Request r;
  r.method = "POST";
  r.url = sparkoURL(b.Host);
  if (!b.Key.empty()) r.headers.emplace_back("X-Access", b.Key);
  // lightningd refuses \u escapes in descriptions.
  r.body = json::encode(msg, false) + "\n";
  r.timeout = kSparkoTimeout;
  r.receiveBuffer = kBackendReceiveBuffer;
  r.tls = httpc::Tls::VerifySystem;
  applyAddressRule(r, s);
  return r;
}

// Sorts an answer in three steps: no response, then a status of 300 or more, then a body with the
// invoice. A lower status whose body has no string "bolt11" gives an empty string as a success, so
// success alone doesn't prove there is an invoice.
Result<std::string> readCall(const SparkoParams& b, InvoiceAnswer resp) {
  if (!resp) {
    if (resp.error().isTimeout())
      return failKind(Error::Kind::Timeout, Sprintf("call timed out after %ds", kSparkoTimeout.count()));
    return fail(Sprintf("unable to dial socket %s:%s", sparkoURL(b.Host), resp.error()));
  }
  if (resp->status >= 300) {
    auto v = json::parse(resp->body);
    // An error body that isn't JSON is reported by its parse error, and the HTTP status is not
    // mentioned.
    if (!v) return fail(v.error());
    json::PathValue message = json::path(*v, "message");
    json::PathValue code = json::path(*v, "code");
    // Stays 0 in the text when "code" is missing or isn't a number.
    long long c = 0;
    if (code.type == json::PathValue::Type::Number) {
      if (auto n = text::parseInt64(code.text)) c = *n;
    }
    return fail(
        Sprintf("lightningd replied with error: %s (%d)", message.isString() ? message.text : std::string(), c));
  }
  json::PathValue bolt11 = json::pathInText(resp->body, "bolt11");
  return bolt11.isString() ? bolt11.text : std::string();
}

}  // namespace

httpc::Request sparkoInvoiceRequest(const SparkoParams& b, const LNParams& p, const Settings& s,
                                    const DescriptionHash& h) {
  json::Value params = json::Value::array();
  // The parameters go by position, so this order of amount, label and description (or its hash in
  // hex) is part of the call.
  params.push_back(p.Msatoshi);
  params.push_back(p.Label);
  params.push_back(p.UseDescriptionHash ? h.hexh : p.Description);
  return call(b, methodOf(p), params, s);
}

Result<std::string> readSparkoInvoice(const SparkoParams& b, const LNParams& p, InvoiceAnswer resp) {
  auto r = readCall(b, std::move(resp));
  if (!r) return wrap(methodOf(p) + " call failed", r.error());
  return r;
}

}  // namespace hg
