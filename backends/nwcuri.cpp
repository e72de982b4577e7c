/*
 * Takes a connection string apart by hand and returns a filled record or the first fault found.
 * The scheme and any fragment are cut off, the wallet key before the question mark is checked, and
 * the query is then walked pair by pair. Checks that need the whole query come after the loop, and
 * the key derivations come last because they need both keys in lower-case hex.
 */
#include "backends/nwcuri.h"

#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/codec/codec.h"
#include "platform/http/message.h"
#include "platform/nostr/event.h"
#include "platform/nostr/nip44.h"
#include "platform/nostr/relay_async.h"

namespace hg {

namespace {

constexpr std::string_view kScheme = "nostr+walletconnect://";

Result<NWCParams> refuse(std::string_view what) { return fail(Sprintf("invalid Nostr Wallet Connect URI: %s", what)); }

// Accepts both letter cases; callers lower-case the text afterwards, so the record holds one
// spelling of a key.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (codec::hexDigitValue(c) < 0) return false;
  return true;
}

}  // namespace

Result<NWCParams> parseNWCURI(std::string_view uri) {
  NWCParams p;
  p.URI = std::string(uri);
  // The scheme matches in any letter case, while p.URI keeps the text exactly as it was given.
  if (uri.size() < kScheme.size() || text::toLower(uri.substr(0, kScheme.size())) != kScheme)
    return refuse("it must start with nostr+walletconnect://");
  std::string_view rest = uri.substr(kScheme.size());
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t q = rest.find('?');
  // Without a question mark q is npos, so the whole rest is taken as the key and the query stays
  // empty.
  std::string_view pub = rest.substr(0, q);
  if (pub.ends_with('/')) pub.remove_suffix(1);
  if (!isHex64(pub)) return refuse("the wallet service public key must be 64 hex digits");
  p.WalletPubkey = text::toLower(pub);

  bool haveSecret = false;
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A failed decoding is judged in the branches below, so a badly encoded parameter that is
    // ignored anyway does not refuse the URI.
    auto value = http::unescapeStrict(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), false);
    if (name == "relay") {
      if (!value) return refuse("a relay is not correctly percent-encoded");
      if (!text::startsWith(*value, "ws://") && !text::startsWith(*value, "wss://"))
        return refuse(Sprintf("relay \"%s\" is not a ws:// or wss:// URL", *value));
      if (auto u = nostr::parseRelayUrl(*value); !u) return refuse(Sprintf("relay \"%s\" is not a valid URL", *value));
      // Tested before the push, so the sixth relay is refused; a relay given twice counts twice.
      if (p.Relays.size() == kMaxNWCRelays) return refuse(Sprintf("at most %d relays are allowed", kMaxNWCRelays));
      p.Relays.push_back(*value);
    } else if (name == "secret") {
      if (haveSecret) return refuse("the secret is given more than once");
      haveSecret = true;
      if (!value || !isHex64(*value)) return refuse("the secret must be 64 hex digits");
      p.Secret = text::toLower(*value);
    }
  }
  if (!haveSecret) return refuse("the secret is missing");
  if (p.Relays.empty()) return refuse("no relay is given");
  auto client = nostr::publicKeyHex(p.Secret);
  if (!client) return refuse("the secret is not a valid private key");
  p.ClientPubkey = *client;
  // The derived key is dropped: the call only proves that the wallet key is usable, since 64 hex
  // digits need not be a point on the curve.
  if (!nostr::nip44ConversationKey(p.Secret, p.WalletPubkey))
    return refuse("the wallet service public key is not a valid public key");
  return p;
}

}  // namespace hg
