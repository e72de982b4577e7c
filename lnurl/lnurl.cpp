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
  auto params = GetName(r.var("user"), *domain);
  return params && params->Kind != "forward";
}

void handleLNURL(http::ResponseWriter& w, const http::Request& r) {
  const std::string username = r.var("user");

  auto domain = requestDomain(r);
  if (!domain) {
    writeLNURLError(w, "incorrect domain");
    return;
  }

  auto params = GetName(username, *domain);
  if (!params) {
    log.error().err(params.error()).str("name", username).str("domain", *domain).msg("failed to get name");
    writeLNURLError(w, Sprintf("failed to get name %s@%s", username, *domain));
    return;
  }

  if (params->Kind == "forward") {
    http::redirect(w, r, params->Host, 303);
    return;
  }

  log.debug().str("username", username).str("domain", *domain).msg("got lnurl request");

  if (!r.query("amount").empty()) {
    serveCallback(w, r, *params, username);
    return;
  }

  json::Value o = json::Value::object();
  o["status"] = "OK";
  o["callback"] = Sprintf("https://%s/.well-known/lnurlp/%s", *domain, username);
  o["tag"] = "payRequest";
  o["maxSendable"] = limitOr(params->MaxSendable, 1000000000);
  o["minSendable"] = limitOr(params->MinSendable, 1000);
  o["metadata"] = encodeMetadata(metaData(*params));
  o["commentAllowed"] = CommentAllowed;
  if (allowNostr) o["allowsNostr"] = true;
  if (!nostrPubkey.empty()) o["nostrPubkey"] = nostrPubkey;
  writeJSON(w, o);
}

}  // namespace hg
