// LND REST: POST /v1/invoices, GET /v1/invoice/<hash>.
#include "backends/branches.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/codec/codec.h"
#include "platform/json/json.h"

namespace hg {

// The macaroon as LND's REST gateway wants it: a macaroon stored in
// standard base64 is sent as lower-case hex; anything else (hex already) as
// stored.
std::string lndMacaroonHeader(const std::string& macaroon) {
  if (auto bytes = codec::base64Decode(macaroon)) return codec::hexEncode(*bytes);
  return macaroon;
}

httpc::Request lndInvoiceRequest(const LNDParams& b, const LNParams& p, const Settings& s, const DescriptionHash& h) {
  json::Value body = json::Value::object();
  body["value_msat"] = p.Msatoshi;
  if (p.UseDescriptionHash) {
    body["description_hash"] = h.b64h;
  } else {
    body["memo"] = p.Description;
  }
  if (s.LNDprivateOnly) body["private"] = true;

  httpc::Request r = newBackendClient(b, s);
  r.method = "POST";
  r.url = b.Host + "/v1/invoices";
  r.headers = {{text::canonicalHeaderName("Grpc-Metadata-macaroon"), lndMacaroonHeader(b.Macaroon)}};
  r.body = json::encode(body);
  return r;
}

Result<std::string> readLndInvoice(InvoiceAnswer resp) {
  if (!resp) return fail(resp.error());
  if (resp->status >= 300)
    return fail(Sprintf("call to lnd failed (%d): %s", resp->status, firstBytes(resp->body, 300)));
  json::PathValue pr = json::pathInText(resp->body, "payment_request");
  return pr.isString() ? pr.text : std::string();
}

httpc::Request lndStatusRequest(const LNDParams& b, const std::string& paymentHash, const Settings& s) {
  httpc::Request r = newBackendClient(b, s);
  r.method = "GET";
  r.url = b.Host + "/v1/invoice/" + paymentHash;
  r.headers = {{"Grpc-Metadata-Macaroon", lndMacaroonHeader(b.Macaroon)}};
  return r;
}

Result<InvoiceStatus> readLndStatus(const httpc::Response& answer) {
  auto body = json::parse(answer.body);
  if (!body) return InvoiceStatus{};
  json::PathValue settled = json::path(*body, "settled");
  InvoiceStatus st;
  st.paid = settled.type == json::PathValue::Type::True ||
            (settled.type == json::PathValue::Type::String && settled.text == "true");
  if (!st.paid) return st;
  // LND knows the preimage of its own invoices before they are paid: only
  // a settled invoice's is handed on. Bytes fields are base64 in LND REST.
  if (json::PathValue pre = json::path(*body, "r_preimage"); pre.isString()) {
    if (auto bytes = codec::base64Decode(pre.text); bytes && bytes->size() == 32)
      st.preimage = codec::hexEncode(*bytes);
  }
  // "settle_date" is Unix seconds, written as a string (int64 in LND REST).
  if (json::PathValue date = json::path(*body, "settle_date"); date.exists()) {
    if (auto secs = text::parseInt64(date.text); secs && *secs > 0) st.settledAt = *secs;
  }
  return st;
}

}  // namespace hg
