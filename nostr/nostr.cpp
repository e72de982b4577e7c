#include "nostr/nostr.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain.h"
#include "core/runtime.h"
#include "platform/base/format.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "store/answerlookup.h"
#include "store/subaddress.h"
#include "store/summary.h"

namespace hg {

namespace {

// The key to publish, from the summary's decoded Npub: an npub (or a note
// id, the other public 32-byte form) as its 64 hex digits, anything else
// that does not decode (hex, malformed) and the pointer forms (nprofile,
// nevent, naddr) as stored.
std::string publishedKey(const RecordSummary& sum) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (sum.npubForm != RecordSummary::NpubForm::Key) return sum.npubText;
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : sum.npubKey) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Whether the record has a key to publish: none, or a private key (an nsec
// is never published), answers as an unknown name.
bool hasPublicKey(const RecordSummary& sum) {
  return sum.npubForm == RecordSummary::NpubForm::Key || sum.npubForm == RecordSummary::NpubForm::Other;
}

// The first "name" of the query, "+" kept as itself: clients send a
// sub-address unencoded ("name=alice+tips"), and no name holds a blank.
std::string queriedName(const http::Request& r) {
  std::string_view q = r.rawQuery;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (http::unescape(pair.substr(0, eq), true) != "name") continue;
    return eq == std::string_view::npos ? std::string() : http::unescape(pair.substr(eq + 1), false);
  }
  return {};
}

void unknownName(http::ResponseWriter& w, std::string_view username, std::string_view domain) {
  http::httpError(w, Sprintf("{\"error\": \"failed to get name %s@%s\"}", username, domain), 404);
}

}  // namespace

std::optional<std::string> nip05Answer(std::string_view username, const RecordSummary& sum, const Settings& s) {
  if (!hasPublicKey(sum)) return std::nullopt;
  const std::string key = publishedKey(sum);
  std::string body;
  body.reserve(96 + username.size() + 48 * s.Relays.size());
  body += "{\"names\":{";
  json::appendString(body, username);
  body += ':';
  json::appendString(body, key);
  body += "},\"relays\":{";
  json::appendString(body, key);
  body += ":[";
  for (std::size_t i = 0; i < s.Relays.size(); ++i) {
    if (i) body += ',';
    json::appendString(body, s.Relays[i]);
  }
  body += "]}}\n";
  return body;
}

bool nip05MayBlock(const http::Request& r) {
  const std::string username = queriedName(r);
  if (username.empty()) return false;
  const Runtime& rt = runtime();
  const auto domain = requestDomain(r, rt);
  if (!domain) return false;
  if (!rt.s.Nip05) return true;
  return !PrefetchReadyAnswer(rt, ReadyAnswers::Kind::Nip05, username, *domain);
}

void handleNip05(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  // Clients in browsers read every answer, failures included, with or
  // without an Origin header.
  w.setHeader("Access-Control-Allow-Origin", "*");
  const std::string username = queriedName(r);
  if (username.empty()) {
    http::httpError(w, "{\"error\": \"missing 'name' parameter\"}", 400);
    return;
  }

  const auto domain = requestDomain(r, rt);
  if (!domain) {
    http::httpError(w, "{\"error\": \"incorrect domain\"}", 400);
    return;
  }

  const Settings& s = rt.s;
  ReadyLookup ready;
  if (s.Nip05) {
    ready = FindReadyAnswer(rt, ReadyAnswers::Kind::Nip05, username, *domain);
    if (ready.found.hit) {
      w.setHeader("Content-Type", "application/json; charset=utf-8");
      w.writeHeader(200);
      w.write(std::move(ready.found.hit));
      return;
    }
  }

  // An answer found through the base name of a sub-address is not kept: a
  // write of the base's record drops the base's key, not this one.
  bool viaBase = false;
  auto sum = lookUpAddress(username, [&](std::string_view n) {
    viaBase = n.size() != username.size();
    return GetSummary(rt, n, *domain);
  });
  if (!sum) {
    log.error().err(sum.error()).str("name", username).str("domain", *domain).msg("failed to get name");
    unknownName(w, username, *domain);
    return;
  }

  auto body = nip05Answer(username, *sum, s);
  if (!body) {
    unknownName(w, username, *domain);
    return;
  }
  if (!s.Nip05) {
    w.writeHeader(200);
    return;
  }
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  if (viaBase)
    w.write(std::move(*body));
  else
    w.write(KeepReadyAnswer(ready, username, *domain, std::move(*body)));
}

}  // namespace hg
