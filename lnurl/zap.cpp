// Zap requests (NIP-57) in the pay flow.
#include "lnurl/zap.h"

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/nostr/nip19.h"
#include "zaps/receipt.h"

namespace hg {

ZapReading readZapRequest(const std::string& nostrParam) {
  ZapReading out;
  if (nostrParam.empty()) return out;

  auto event = nostr::parseEvent(nostrParam);
  if (!event) {
    // Not an event at all: pay as if no zap request had been sent.
    log.error().err(event.error()).str("Couldn't parse nostr event: ", event.error().text).msg("");
    return out;
  }

  auto valid = nostr::verifySignature(*event);
  if (!valid || !*valid) {
    std::string why = valid ? std::string() : valid.error().text;
    auto ev = log.error().str("Nostr NIP-57 zap event signature invalid: ", why);
    if (!valid) ev.err(valid.error());
    ev.msg("");
    out.outcome = ZapReading::Outcome::Reject;
    out.reason = "invalid zap request: bad signature";
    return out;
  }

  if (!event->tags || event->tags->empty() || nostr::findTag(*event, "p") == nullptr) {
    log.error().str("Nostr NIP-57 zap event validation error ", "").msg("");
    out.outcome = ZapReading::Outcome::Reject;
    out.reason = "invalid zap request: no p tag";
    return out;
  }

  out.outcome = ZapReading::Outcome::Valid;
  out.zap = ZapRequest{std::move(*event)};
  return out;
}

std::vector<std::string> zapRelays(const nostr::Event& zap) {
  std::vector<std::string> out;
  for (auto& url : ExtractNostrRelays(zap)) {
    if (out.size() >= kMaxZapRelays) break;
    std::string scheme = text::toLower(url.substr(0, std::min<std::size_t>(url.size(), 6)));
    if (text::startsWith(scheme, "ws://") || text::startsWith(scheme, "wss://")) out.push_back(url);
  }
  return out;
}

ZapValues zapValues(const std::string& invoice, const nostr::Event& zap) {
  ZapValues v;
  // No usable server key: hand out the invoice without a receipt, and say so.
  if (auto receipt = CreateNostrReceipt(invoice, zap))
    v.receipt = std::move(*receipt);
  else
    log.error().err(receipt.error()).msg("no zap receipt made: the invoice goes out without one");

  auto npub = nostr::encodeNpub(zap.pubkey);
  v.sender = "@" + (npub ? *npub : zap.pubkey);

  if (const nostr::Tag* e = nostr::findTag(zap, "e")) {
    std::string id = e->size() > 1 ? (*e)[1] : std::string();
    auto note = nostr::encodeNote(id);
    v.note = "@" + (note ? *note : id);
  }

  // An "anon" tag without content is an anonymous zap; one with content is a
  // private zap, whose sender stays as it is.
  if (const nostr::Tag* anon = nostr::findTag(zap, "anon")) {
    if (anon->size() < 2 || (*anon)[1].empty()) v.sender = "anonymous Zapper \xF0\x9F\xA4\x99";
  }

  log.debug().str("Zap from", v.sender).msg("Nostr");
  return v;
}

}  // namespace hg
