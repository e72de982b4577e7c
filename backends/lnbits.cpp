// LNbits wallet API: POST /api/v1/payments, GET /api/v1/payments/<hash>.
#include "backends/branches.h"
#include "platform/base/format.h"
#include "platform/codec/codec.h"
#include "platform/json/json.h"

namespace hg {

httpc::Request lnbitsInvoiceRequest(const LNBitsParams& b, const LNParams& p, const Settings& s) {
  json::Value body = json::Value::object();
  // LNbits is asked in whole satoshis, rounded down: 1500 msat gives 1 and 999 gives 0.
  body["amount"] = p.Msatoshi / 1000;
  body["out"] = false;
  if (p.UseDescriptionHash) {
    // LNbits hashes these bytes into the invoice itself.
    body["unhashed_description"] = codec::hexEncode(p.Description);
  } else {
    // An empty description is replaced by a fixed text. The private flag is set in this branch
    // only, so a request with a description hash goes out without it.
    body["memo"] = p.Description.empty() ? std::string("created by makeinvoice") : p.Description;
    if (s.LNDprivateOnly) body["private"] = true;
  }

  // The client brings the transport settings; the method, URL, headers and body are then filled in
  // on top.
  httpc::Request r = newBackendClient(b, s);
  r.method = "POST";
  r.url = b.Host + "/api/v1/payments";
  r.headers = {{"X-Api-Key", b.Key}, {"Content-Type", "application/json"}};
  r.body = json::encode(body);
  return r;
}

Result<std::string> readLnbitsInvoice(InvoiceAnswer resp) {
  if (!resp) return fail(resp.error());
  if (resp->status >= 300)
    return fail(Sprintf("call to lnbits failed (%d): %s", resp->status, firstBytes(resp->body, 300)));
  auto v = json::parse(resp->body);
  // A good status with a body that is not JSON counts as an answer without an invoice: success
  // with empty text.
  if (!v) return std::string();
  // An empty "payment_request" is treated like a missing one, so "bolt11" still gets its turn.
  json::PathValue pr = json::path(*v, "payment_request");
  if (pr.isString() && !pr.text.empty()) return pr.text;
  // LNbits 1.0.0 to 1.3.0 answer with the payment record, whose invoice is
  // in "bolt11" only.
  json::PathValue bolt11 = json::path(*v, "bolt11");
  return bolt11.isString() ? bolt11.text : std::string();
}

// Same transport rules as invoice creation (onion proxy, 10 s).
httpc::Request lnbitsStatusRequest(const LNBitsParams& b, const std::string& paymentHash, const Settings& s) {
  httpc::Request r = newBackendClient(b, s);
  r.method = "GET";
  r.url = b.Host + "/api/v1/payments/" + paymentHash;
  r.headers = {{"X-Api-Key", b.Key}, {"Content-Type", "application/json"}};
  return r;
}

Result<InvoiceStatus> readLnbitsStatus(const std::string& paymentHash, const httpc::Response& answer) {
  auto body = json::parse(answer.body);
  if (!body) return fail(body.error());
  if (!body->is_object()) return fail("lnbits payment status is not a JSON object");
  InvoiceStatus st;
  // Only a JSON boolean counts. The string "true" leaves st as it was built: not paid, with an
  // empty note.
  if (const json::Value* paid = json::member(*body, "paid"); paid && paid->is_boolean()) {
    st.paid = paid->get<bool>();
    st.note = st.paid ? "LnBits says paid..\nPayment hash:" + paymentHash + "\n" + answer.body + "\n" : "Checking invoice..\n";
  }
  // The preimage is passed on only once the payment is paid; one in an unpaid answer is ignored.
  if (const json::Value* pre = json::member(*body, "preimage"); st.paid && pre && pre->is_string()) {
    // A reference into body, which lives until the function returns; storing it in st makes the
    // copy.
    const std::string& hex = pre->get_ref<const std::string&>();
    // LNbits writes a preimage of zeros for payments it cannot tell one of.
    if (hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos &&
        hex != std::string(64, '0'))
      st.preimage = hex;
  }
  return st;
}

}  // namespace hg
