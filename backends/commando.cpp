// Core Lightning through the Commando plugin.
#include "backends/commando.h"

#include "core/outbound.h"
#include "platform/base/format.h"
#include "platform/codec/codec.h"
#include "platform/exec/await.h"
#include "platform/json/json.h"

namespace hg {

namespace {

// Runes are URL-safe base64 text. The rune is written into the request
// without escaping, so anything else (a quote or backslash above all) could
// change the structure of the JSON and is refused.
bool isRuneText(std::string_view r) {
  // Non-ASCII bytes fall outside these ranges, so UTF-8 text such as "é" is refused at its first
  // byte. An empty rune never enters the loop and passes.
  for (unsigned char c : r) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The rune is checked before any text is built. The encoder escapes Description and Label, while
// the rune is joined in raw, which is why it alone has an alphabet.
Result<std::string> commandoRequest(const std::string& rune, const LNParams& p) {
  if (!isRuneText(rune)) return fail("invalid rune: only letters, digits, '-', '_' and '=' are allowed");
  // Members in alphabetical order; lightningd refuses \u escapes, so the
  // HTML-safe escaping is off.
  json::Value params = json::Value::object();
  params["amount_msat"] = p.Msatoshi;
  // The full description goes out in both modes. Hash mode adds this member, and plain mode leaves
  // it out instead of sending false.
  if (p.UseDescriptionHash) params["deschashonly"] = true;
  params["description"] = p.Description;
  params["label"] = p.Label;
  return std::string(R"({"method": "invoice","params":)") + json::encode(params, false) + R"(,"rune":")" + rune +
         R"(","id":"d0","jsonrpc":"2.0"})";
}

// A reply that does not parse leaves err unset and ends in the first branch, so "not json" is
// reported as a missing bolt11 with the reply quoted.
Result<std::string> commandoReplyResult(std::string_view reply) {
  auto v = json::parse(reply);
  json::PathValue err;
  if (v) err = json::path(*v, "error");
  // The error is judged before the result, so a reply that carries both an error text and a bolt11
  // fails. A null error counts as none.
  switch (err.type) {
    case json::PathValue::Type::Missing:
    case json::PathValue::Type::Null: {
      json::PathValue bolt11;
      if (v) bolt11 = json::path(*v, "result.bolt11");
      if (bolt11.isString()) return bolt11.text;
      return fail(Sprintf("no bolt11 result found in invoice response, got %v", reply));
    }
    case json::PathValue::Type::Object:
      return fail(json::path(*v, "error.message").text);
    case json::PathValue::Type::String:
      return fail(err.text);
    default:
      // Numbers, booleans and arrays land here with their JSON text, for example '5' or '[1,"a"]'.
      return fail(Sprintf("unknown commando error: '%v'", err.text));
  }
}

InvoiceTask commandoInvoiceWith(const CommandoParams& b, const LNParams& p, const ln::CommandoOptions& o,
                                const Cancel& cancel) {
  // 33 bytes are 66 hex digits, and the leading 2 or 3 marks a compressed point. The size test
  // comes first so that reading byte 0 is in range. A bad id fails before any connection is
  // opened.
  auto nodeId = codec::hexDecode(b.NodeId);
  if (!nodeId || nodeId->size() != 33 || ((*nodeId)[0] != 2 && (*nodeId)[0] != 3))
    co_return fail("invalid node id: must be a 33-byte compressed public key in hex");
  auto req = commandoRequest(b.Rune, p);
  if (!req) co_return fail(req.error());
  auto reply = co_await ln::commandoCallAsync(b.Host, *nodeId, *req, 0, o, cancel);
  if (!reply) co_return fail(reply.error());
  co_return commandoReplyResult(*reply);
}

InvoiceTask commandoInvoice(const CommandoParams& b, const LNParams& p, const Settings& s, const Cancel& cancel) {
  ln::CommandoOptions options;
  applyAddressRule(options, s);
  co_return co_await commandoInvoiceWith(b, p, options, cancel);
}

Result<std::string> commandoInvoice(const CommandoParams& b, const LNParams& p, const Settings& s) {
  return exec::runToEnd(commandoInvoice(b, p, s, exec::currentCancel()));
}

Result<std::string> commandoInvoiceWith(const CommandoParams& b, const LNParams& p, const ln::CommandoOptions& o) {
  return exec::runToEnd(commandoInvoiceWith(b, p, o, exec::currentCancel()));
}

}  // namespace hg
