#include "nostr/nostr.h"

#include <string>

#include "core/domain.h"
#include "core/settings.h"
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

  auto params = GetName(username, *domain);
  if (!params) {
    log.error().err(params.error()).str("name", username).str("domain", *domain).msg("failed to get name");
    http::httpError(w, Sprintf("{\"error\": \"failed to get name %s@%s\"}", username, *domain), 404);
    return;
  }

  if (!s.Nip05) {
    w.writeHeader(200);
    return;
  }

  json::Value names = json::Value::object();
  names[username] = publishedKey(params->Npub);
  json::Value response = json::Value::object();
  response["names"] = std::move(names);

  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(json::encode(response) + "\n");
}

}  // namespace hg
