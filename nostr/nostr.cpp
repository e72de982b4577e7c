#include "nostr/nostr.h"

#include <string>

#include "core/domain.h"
#include "core/runtime.h"
#include "platform/base/format.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/nostr/nip19.h"
#include "store/db.h"

namespace hg {

namespace {

// The key to publish for a stored Npub. An npub (or a note id, the other
// public 32-byte form) becomes its 64 hex digits. A private key is never
// published: an nsec answers as the empty text. Anything that does not
// decode (hex, empty, malformed) and the pointer forms (nprofile, nevent,
// naddr) are answered as stored.
std::string publishedKey(const std::string& stored) {
  auto d = nostr::nip19Decode(stored);
  if (!d) return stored;
  if (d->prefix == "nsec") return "";
  if (d->isKey() && d->hex.size() == 64) return d->hex;
  return stored;
}

}  // namespace

void handleNip05(http::ResponseWriter& w, const http::Request& r) {
  const std::string username = r.query("name");
  if (username.empty()) {
    http::httpError(w, "{\"error\": \"missing 'name' parameter\"}", 400);
    return;
  }

  const auto domain = requestDomain(r);
  if (!domain) {
    http::httpError(w, "{\"error\": \"incorrect domain\"}", 400);
    return;
  }

  auto rec = GetRecord(username, *domain);
  if (!rec) {
    log.error().err(rec.error()).str("name", username).str("domain", *domain).msg("failed to get name");
    http::httpError(w, Sprintf("{\"error\": \"failed to get name %s@%s\"}", username, *domain), 404);
    return;
  }

  if (!runtime().s.Nip05) {
    w.writeHeader(200);
    return;
  }

  // {"names":{username:key}} and a line feed, written directly.
  std::string body;
  body.reserve(96 + username.size());
  body += "{\"names\":{";
  json::appendString(body, username);
  body += ':';
  json::appendString(body, publishedKey((*rec)->Npub));
  body += "}}\n";

  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(std::move(body));
}

}  // namespace hg
