// handleLNURL: both LNURL-pay stages of "/.well-known/lnurlp/{user}".
#include "lnurl/lnurl.h"

#include "core/domain.h"
#include "core/settings.h"
#include "lnurl/invoice.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace hg {

namespace {

// Every JSON answer of the pay flow: compact, one line feed, status 200, and
// no Content-Type of our own (the server labels it by sniffing).
void writeJSON(http::ResponseWriter& w, const json::Value& v) { w.write(json::encode(v) + "\n"); }

int64_t limitOr(const std::string& text, int64_t fallback) {
  auto v = text::parseInt64(text);
  return v ? *v : fallback;
}

}  // namespace

void writeLNURLError(http::ResponseWriter& w, std::string_view reason) {
  json::Value o = json::Value::object();
  o["status"] = "ERROR";
  o["reason"] = std::string(reason);
  writeJSON(w, o);
}

bool lnurlMayBlock(const http::Request& r) {
  if (r.query("amount").empty()) return false;
  auto domain = requestDomain(r);
  if (!domain) return false;
  auto rec = GetRecord(r.var("user"), *domain);
  return rec && (*rec)->Kind != "forward";
}

void handleLNURL(http::ResponseWriter& w, const http::Request& r) {
  const std::string username = r.var("user");

  auto domain = requestDomain(r);
  if (!domain) {
    writeLNURLError(w, "incorrect domain");
    return;
  }

  auto rec = GetRecord(username, *domain);
  if (!rec) {
    log.error().err(rec.error()).str("name", username).str("domain", *domain).msg("failed to get name");
    writeLNURLError(w, Sprintf("failed to get name %s@%s", username, *domain));
    return;
  }
  const Params& stored = **rec;

  if (stored.Kind == "forward") {
    http::redirect(w, r, stored.Host, 303);
    return;
  }

  log.debug().str("username", username).str("domain", *domain).msg("got lnurl request");

  if (!r.query("amount").empty()) {
    // The callback keeps its own copy: it outlives this request in the watcher.
    Params params = stored;
    params.Name = username;
    params.Domain = *domain;
    serveCallback(w, r, params, username);
    return;
  }

  // The first-stage answer, written member by member in its fixed order:
  // the same bytes as encoding the object, without the value tree.
  static const ImageRecord noImage;
  std::string body;
  body.reserve(384 + (metadataHasImage(stored) ? stored.Image.DataURI.size() : 0));
  body += "{\"status\":\"OK\",\"callback\":";
  {
    std::string callback;
    callback.reserve(40 + domain->size() + username.size());
    callback += "https://";
    callback += *domain;
    callback += "/.well-known/lnurlp/";
    callback += username;
    json::appendString(body, callback);
  }
  body += ",\"tag\":\"payRequest\",\"maxSendable\":";
  body += std::to_string(limitOr(stored.MaxSendable, maxSendable));
  body += ",\"minSendable\":";
  body += std::to_string(limitOr(stored.MinSendable, minSendable));
  body += ",\"metadata\":";
  {
    std::string address;
    address.reserve(username.size() + 1 + domain->size());
    address += username;
    address += '@';
    address += *domain;
    std::string metadata;
    metadata.reserve(96 + 2 * address.size());
    appendMetadata(metadata, "Pay to " + address, metadataHasImage(stored) ? stored.Image : noImage, address);
    json::appendString(body, metadata);
  }
  body += ",\"commentAllowed\":";
  body += std::to_string(CommentAllowed);
  const Runtime& rt = runtime();
  if (rt.allowNostr) body += ",\"allowsNostr\":true";
  if (!rt.nostrPubkey.empty()) {
    body += ",\"nostrPubkey\":";
    json::appendString(body, rt.nostrPubkey);
  }
  body += "}\n";
  w.write(std::move(body));
}

}  // namespace hg
