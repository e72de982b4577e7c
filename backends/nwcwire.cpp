/*
 * Turns wallet requests into encrypted, signed Nostr events and reads the wallet's answers,
 * without any networking. Requests start as JSON text from one of the request builders, which
 * nwcRequestEvent seals and signs with keys from nwcKeys; the info event tells which encryption to
 * use. Incoming content goes through nwcOpen and then to readNWCAnswer or readNWCNotification,
 * which share readNWCPayment for payment details.
 */
#include "backends/nwcwire.h"

#include <chrono>
#include <sstream>

#include "platform/base/format.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

namespace hg {

namespace {

// The words of the first tag named name (space-separated).
bool tagLists(const nostr::Event& e, std::string_view name, std::string_view word) {
  if (!e.tags) return false;
  for (const auto& t : *e.tags) {
    // A tag with a name but no value is passed over, so a later one of that name can still decide.
    if (t.size() < 2 || t[0] != name) continue;
    // Whole words are compared: "nip44_v2" is not found in "nip44_v20".
    std::istringstream words(t[1]);
    for (std::string w; words >> w;)
      if (w == word) return true;
    return false;
  }
  return false;
}

// Gives an empty string for a missing member, one that is not text, or a v that is no object;
// callers treat empty as absent.
std::string textMember(const json::Value& v, const char* name) {
  if (!v.is_object()) return {};
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

NWCInfo readNWCInfo(const nostr::Event& info) {
  NWCInfo out;
  out.nip44 = tagLists(info, "encryption", "nip44_v2");
  out.paymentNotifications = tagLists(info, "notifications", "payment_received");
  return out;
}

// Derives both keys whatever the wallet offers, since nwcOpen picks by content. The two calls take
// secret and public key in opposite order.
Result<NWCKeys> nwcKeys(const NWCParams& p) {
  NWCKeys k;
  auto c44 = nostr::nip44ConversationKey(p.Secret, p.WalletPubkey);
  if (!c44) return fail(c44.error());
  auto c04 = nostr::nip04SharedSecret(p.WalletPubkey, p.Secret);
  if (!c04) return fail(c04.error());
  k.nip44 = *c44;
  k.nip04 = *c04;
  return k;
}

Result<std::string> nwcSeal(const std::string& plaintext, const NWCKeys& k, bool nip44) {
  return nip44 ? nostr::nip44Encrypt(plaintext, k.nip44) : nostr::nip04Encrypt(plaintext, k.nip04);
}

Result<std::string> nwcOpen(const std::string& content, const NWCKeys& k) {
  // NIP-04 content is base64, "?iv=" and base64 again; a NIP-44 payload is plain base64 and cannot
  // contain "?".
  if (content.find("?iv=") != std::string::npos) return nostr::nip04Decrypt(content, k.nip04);
  return nostr::nip44Decrypt(content, k.nip44);
}

Result<nostr::Event> nwcRequestEvent(const NWCParams& p, const NWCKeys& k, bool nip44, const std::string& plaintext) {
  auto sealed = nwcSeal(plaintext, k, nip44);
  if (!sealed) return fail(sealed.error());
  nostr::Event e;
  e.kind = kNWCRequestKind;
  e.created_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  e.tags = std::vector<nostr::Tag>{{"p", p.WalletPubkey}};
  if (nip44) e.tags->push_back({"encryption", "nip44_v2"});
  e.content = std::move(*sealed);
  // Signing comes last because the event's id and signature cover the time, kind, tags and content
  // set above.
  if (auto s = nostr::sign(e, p.Secret); !s) return fail(s.error());
  return e;
}

std::string nwcMakeInvoiceRequest(const LNParams& p) {
  json::Value params = json::Value::object();
  // In millisatoshi, passed on unconverted: 21000 asks for 21 sat.
  params["amount"] = p.Msatoshi;
  if (p.UseDescriptionHash) {
    crypto::Hash32 h = crypto::sha256(p.Description);
    params["description_hash"] = codec::hexEncode(h.data(), h.size());
  } else {
    params["description"] = p.Description;
  }
  params["expiry"] = kNWCInvoiceExpiry;
  json::Value v = json::Value::object();
  v["method"] = "make_invoice";
  v["params"] = std::move(params);
  return json::encode(v, false);
}

std::string nwcLookupInvoiceRequest(const std::string& paymentHash) {
  json::Value v = json::Value::object();
  v["method"] = "lookup_invoice";
  v["params"] = json::Value::object({{"payment_hash", paymentHash}});
  return json::encode(v, false);
}

Result<json::Value> readNWCAnswer(const std::string& plaintext, const std::string& method) {
  auto v = json::parse(plaintext, json::kMaxMembers);
  if (!v || !v->is_object()) return fail(Sprintf("nwc: the wallet's answer to %s is not a JSON object", method));
  auto err = v->find("error");
  // The error is examined before result_type and result, so a wallet's refusal is reported even
  // when those are null or missing.
  if (err != v->end() && !err->is_null()) {
    std::string code = textMember(*err, "code"), message = textMember(*err, "message");
    if (code.empty()) code = "OTHER";
    return fail(Sprintf("nwc: the wallet answered %s: %s", code, message));
  }
  // A missing result_type is accepted; only a different one is refused.
  if (auto type = textMember(*v, "result_type"); !type.empty() && type != method)
    return fail(Sprintf("nwc: the wallet answered %s to %s", type, method));
  auto result = v->find("result");
  if (result == v->end() || !result->is_object())
    return fail(Sprintf("nwc: the wallet's answer to %s has no result", method));
  return *result;
}

std::string nwcNoAnswerText(std::chrono::milliseconds timeout) {
  // 10000 ms reads "10 s", while 1500 ms stays "1500 ms" rather than being cut to 1 s.
  if (timeout.count() % 1000 == 0) return Sprintf("nwc: no answer from the wallet within %d s", timeout.count() / 1000);
  return Sprintf("nwc: no answer from the wallet within %d ms", timeout.count());
}

Result<std::string> nwcInvoiceOf(const json::Value& result) {
  std::string invoice = textMember(result, "invoice");
  if (invoice.empty()) return fail("nwc: the wallet's answer to make_invoice has no invoice");
  return invoice;
}

NWCPayment readNWCPayment(const json::Value& result) {
  NWCPayment p;
  p.paymentHash = textMember(result, "payment_hash");
  p.preimage = textMember(result, "preimage");
  // Zero, negative or non-integer times leave settledAt unset.
  if (auto at = result.find("settled_at"); at != result.end() && at->is_number_integer() && at->get<int64_t>() > 0)
    p.settledAt = at->get<int64_t>();
  std::string state = textMember(result, "state");
  // A state, when given, overrules the time: "pending" with a settled_at is unpaid. Without one, a
  // settle time means paid.
  p.paid = state.empty() ? p.settledAt.has_value() : state == "settled";
  return p;
}

std::optional<NWCPayment> readNWCNotification(const std::string& plaintext) {
  auto v = json::parse(plaintext, json::kMaxMembers);
  if (!v || !v->is_object() || textMember(*v, "notification_type") != "payment_received") return std::nullopt;
  auto n = v->find("notification");
  if (n == v->end() || !n->is_object()) return std::nullopt;
  NWCPayment p = readNWCPayment(*n);
  // The notification type itself reports the payment, so any state is overruled; without a hash it
  // cannot be matched to an invoice and counts as unpaid.
  p.paid = !p.paymentHash.empty();
  return p;
}

}  // namespace hg
