// Zap receipts and the zap request's serialisation.
#include "zaps/receipt.h"

#include <ctime>

#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace hg {

namespace {

// A list of texts as "[a b c]", the way the relay debug lines show them.
std::string renderList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

Result<std::string> serializeZapRequest(const nostr::Event& zapRequest) {
  // eventToJson orders the members and keeps the further ones in arrival
  // order, so the same request always gives the same text.
  return json::encode(nostr::eventToJson(zapRequest), true);
}

Result<nostr::Event> CreateNostrReceipt(const std::string& invoice, const nostr::Event& zapRequest,
                                        const std::string& serverKey) {
  auto pub = nostr::publicKeyHex(serverKey);
  if (!pub) return fail(pub.error());
  auto description = serializeZapRequest(zapRequest);
  if (!description) return fail(description.error());
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  const nostr::Tag* p = nostr::findTag(zapRequest, "p");
  if (!p) return fail("zap request has no p tag");

  nostr::Event receipt;
  receipt.kind = 9735;
  receipt.pubkey = *pub;
  receipt.created_at = now;
  receipt.content = "";
  std::vector<nostr::Tag> tags;
  tags.push_back(*p);
  tags.push_back({"P", zapRequest.pubkey});
  tags.push_back({"bolt11", invoice});
  tags.push_back({"description", *description});
  if (const nostr::Tag* e = nostr::findTag(zapRequest, "e")) tags.push_back(*e);
  // The zapped article or other addressable event, so that queries by "#a"
  // find the receipt. Named exactly: "amount" and "anon" begin with "a" too.
  for (const nostr::Tag& t : *zapRequest.tags) {
    if (!t.empty() && t[0] == "a") {
      tags.push_back(t);
      break;
    }
  }
  receipt.tags = std::move(tags);

  auto signedOk = nostr::sign(receipt, serverKey);
  if (!signedOk) return fail(signedOk.error());
  return receipt;
}

Result<void> datePaidReceipt(nostr::Event& receipt, int64_t paidAt, const std::string& serverKey) {
  if (receipt.created_at == paidAt) return {};
  receipt.created_at = paidAt;
  return nostr::sign(receipt, serverKey);
}

std::vector<std::string> ExtractNostrRelays(const nostr::Event& zapRequest) {
  const nostr::Tag* tag = nostr::findTag(zapRequest, "relays");
  log.debugf("Zap relaysTag: %s", tag ? renderList(*tag) : std::string("[]"));
  if (!tag) return {};
  std::vector<std::string> relays(tag->begin() + 1, tag->end());
  log.debugf("Zap relays: %v", renderList(relays));
  return relays;
}

std::string Nip57DescriptionHash(std::string_view text) { return crypto::sha256Hex(text); }

}  // namespace hg
