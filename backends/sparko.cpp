// Core Lightning through the Sparko plugin: JSON-RPC over HTTP POST.
#include "backends/branches.h"
#include "core/outbound.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

namespace hg {

std::string sparkoURL(const std::string& host) {
  if (text::endsWith(host, "/rpc")) return host;
  std::string base = host;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/rpc";
}

namespace {

InvoiceTask call(const SparkoParams& b, const std::string& method, const json::Value& params, const Settings& s,
                 const Cancel& cancel) {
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
  r.tls = httpc::Tls::VerifySystem;
  applyAddressRule(r, s);
  auto resp = co_await httpc::fetch(r, cancel);
  if (!resp) {
    if (resp.error().isTimeout())
      co_return failKind(Error::Kind::Timeout, Sprintf("call timed out after %ds", kSparkoTimeout.count()));
    co_return fail(Sprintf("unable to dial socket %s:%s", r.url, resp.error()));
  }
  if (resp->status >= 300) {
    auto v = json::parse(resp->body);
    if (!v) co_return fail(v.error());
    json::PathValue message = json::path(*v, "message");
    json::PathValue code = json::path(*v, "code");
    long long c = 0;
    if (code.type == json::PathValue::Type::Number) {
      if (auto n = text::parseInt64(code.text)) c = *n;
    }
    co_return fail(
        Sprintf("lightningd replied with error: %s (%d)", message.isString() ? message.text : std::string(), c));
  }
  json::PathValue bolt11 = json::pathInText(resp->body, "bolt11");
  co_return bolt11.isString() ? bolt11.text : std::string();
}

}  // namespace

InvoiceTask sparkoInvoice(const SparkoParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h,
                          const Cancel& cancel) {
  std::string method = p.UseDescriptionHash ? "invoicewithdescriptionhash" : "invoice";
  json::Value params = json::Value::array();
  params.push_back(p.Msatoshi);
  params.push_back(p.Label);
  params.push_back(p.UseDescriptionHash ? h.hexh : p.Description);
  auto r = co_await call(b, method, params, s, cancel);
  if (!r) co_return wrap(method + " call failed", r.error());
  co_return r;
}

}  // namespace hg
