// Zap requests (NIP-57) in the pay flow.
#include "lnurl/zap.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/nostr/nip19.h"
#include "zaps/receipt.h"

namespace hg {

namespace {

// Turns the "nostr" parameter of a pay callback into an outcome and, for a verified zap, into the
// values that its receipt and the notifications use. readZapRequest goes from parsing to signature
// to p tag to checkZapRules, and the order matters: countTags and checkZapRules dereference the
// optional tags unchecked, so the p tag step must first refuse an event without them. zapRelays
// and zapValues then work from the event alone, and no state is kept between calls.
std::size_t countTags(const nostr::Event& ev, std::string_view name) {
  std::size_t n = 0;
  for (const nostr::Tag& t : *ev.tags)
    if (!t.empty() && t[0] == name) ++n;
  return n;
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Splits at the first two colons only, so the d tag may be empty or hold colons: "30023:<key>:a:b"
// has the d tag "a:b".
bool isEventCoordinate(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view kind = text.substr(0, first);
  const std::string_view pubkey = text.substr(first + 1, second - first - 1);
  auto k = text::parseInt64(kind);
  // The leading digit shuts out signs such as "+30023" or "-1", which is why no lower bound is
  // needed.
  return !kind.empty() && std::isdigit(static_cast<unsigned char>(kind[0])) && k && *k <= 65535 &&
         pubkey.size() == 64 && isLowerHex(pubkey);
}

// Names are counted by exact match: a lone "pubkey" tag gives zero p tags and passes here, in line
// with the wider match of readZapRequest.
Result<void> checkZapRules(const nostr::Event& zap, int64_t msat) {
  if (countTags(zap, "p") > 1) return fail("invalid zap request: it must have only one p tag");
  if (countTags(zap, "e") > 1) return fail("invalid zap request: it must have at most one e tag");
  for (const nostr::Tag& t : *zap.tags) {
    if (t.empty()) continue;
    // Compared as text, and for every amount tag: with msat 21000, "+21000" and "021000" are both
    // refused.
    if (t[0] == "amount" && (t.size() < 2 || t[1] != std::to_string(msat)))
      return fail("invalid zap request: its amount tag must equal the amount parameter");
    if (t[0] == "a" && (t.size() < 2 || !isEventCoordinate(t[1])))
      return fail("invalid zap request: its a tag must be an event coordinate");
  }
  return {};
}

ZapReading readZapRequest(const std::string& nostrParam, int64_t msat) {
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
    // A signature that simply does not match has no error, so why stays empty; it has text only
    // when the check itself failed.
    std::string why = valid ? std::string() : valid.error().text;
    auto ev = log.error();
    ev.str("Nostr NIP-57 zap event signature invalid: ", why);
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

  if (auto ok = checkZapRules(*event, msat); !ok) {
    log.error().str("Nostr NIP-57 zap event validation error ", ok.error().text).msg("");
    out.outcome = ZapReading::Outcome::Reject;
    out.reason = ok.error().text;
    return out;
  }

  out.outcome = ZapReading::Outcome::Valid;
  // The event is moved from here, so nothing may read it after this line.
  out.zap = ZapRequest{std::move(*event)};
  return out;
}

std::vector<std::string> zapRelays(const nostr::Event& zap) {
  std::vector<std::string> out;
  for (auto& url : ExtractNostrRelays(zap)) {
    // Counts accepted URLs only: a refused one does not use up a place.
    if (out.size() >= kMaxZapRelays) break;
    std::string scheme = text::toLower(url.substr(0, std::min<std::size_t>(url.size(), 6)));
    if (text::startsWith(scheme, "ws://") || text::startsWith(scheme, "wss://")) out.push_back(url);
  }
  return out;
}

ZapValues zapValues(const std::string& invoice, const nostr::Event& zap, const std::string& serverKey) {
  ZapValues v;
  // No usable server key: hand out the invoice without a receipt, and say so.
  if (auto receipt = CreateNostrReceipt(invoice, zap, serverKey))
    v.receipt = std::move(*receipt);
  else
    log.error().err(receipt.error()).msg("no zap receipt made: the invoice goes out without one");

  auto npub = nostr::encodeNpub(zap.pubkey);
  v.sender = "@" + (npub ? *npub : zap.pubkey);

  if (const nostr::Tag* e = nostr::findTag(zap, "e")) {
    // An e tag without a value gives an empty id, and the note is a bare "@" when that cannot be
    // encoded.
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
