// handleLNURL: both LNURL-pay stages of "/.well-known/lnurlp/{user}".
#include "lnurl/lnurl.h"

#include <charconv>

#include "core/domain.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "lnurl/invoice.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/exec/await.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "store/answerlookup.h"
#include "store/subaddress.h"
#include "store/summary.h"

namespace hg {

namespace {

// Every JSON answer of the pay flow: compact, one line feed, status 200, and
// no Content-Type of our own (the server labels it by sniffing).
void writeJSON(http::ResponseWriter& w, const json::Value& v) { w.write(json::encode(v) + "\n"); }

void appendInt(std::string& out, long long v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::string escapeNameInPath(std::string_view name) {
  return text::percentEscape(name, [](unsigned char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '+';
    return !plain;
  });
}

void writeLNURLError(http::ResponseWriter& w, std::string_view reason) {
  json::Value o = json::Value::object();
  o["status"] = "ERROR";
  o["reason"] = std::string(reason);
  writeJSON(w, o);
}

namespace {

// The records of an address, a sub-address reaching its user's (then
// *viaBase is set, when given).
Result<RecordSummary> summaryOf(const Runtime& rt, std::string_view username, std::string_view domain,
                                bool* viaBase = nullptr) {
  return lookUpAddress(username, [&](std::string_view n) {
    if (viaBase) *viaBase = n.size() != username.size();
    return GetSummary(rt, n, domain);
  });
}
Result<std::shared_ptr<const Params>> recordOf(const Runtime& rt, std::string_view username, std::string_view domain) {
  return lookUpAddress(username, [&](std::string_view n) { return GetRecord(rt, n, domain); });
}

}  // namespace

bool isLNURLCallback(const http::Request& r) { return !r.query("amount").empty(); }

bool lnurlMayBlock(const http::Request& r) {
  // A shared store is read over the network: only an answer kept ready
  // stays on the io thread.
  const Runtime& rt = runtime();
  if (!(rt.db && rt.db->shared())) return false;
  auto domain = requestDomain(r, rt);
  if (!domain) return false;
  return !PrefetchReadyAnswer(rt, ReadyAnswers::Kind::FirstStage, r.var("user"), *domain);
}

namespace {

// The first-stage answer, written member by member in its fixed order: the
// same bytes as encoding the object, without the value tree. Built in
// buffers of the thread, so a warm io thread allocates only the body.
std::string firstStageBody(const Runtime& rt, std::string_view username, std::string_view domain,
                           const RecordSummary& sum, const ImageRecord& image) {
  thread_local std::string scratch, metadata;
  std::string body;
  body.reserve(384 + image.DataURI.size() + 2 * image.Bytes.size());
  body += "{\"status\":\"OK\",\"callback\":";
  scratch.clear();
  scratch += "https://";
  scratch += domain;
  scratch += "/.well-known/lnurlp/";
  scratch += escapeNameInPath(username);
  json::appendString(body, scratch);
  body += ",\"tag\":\"payRequest\",\"maxSendable\":";
  appendInt(body, sum.maxSendable.value_or(maxSendable));
  body += ",\"minSendable\":";
  appendInt(body, sum.minSendable.value_or(minSendable));
  body += ",\"metadata\":";
  scratch.clear();
  scratch += "Pay to ";
  scratch += username;
  scratch += '@';
  scratch += domain;
  metadata.clear();
  appendMetadata(metadata, scratch, image, std::string_view(scratch).substr(7));
  json::appendString(body, metadata);
  body += ",\"commentAllowed\":";
  appendInt(body, CommentAllowed);
  if (rt.allowNostr) body += ",\"allowsNostr\":true";
  if (!rt.nostrPubkey.empty()) {
    body += ",\"nostrPubkey\":";
    json::appendString(body, rt.nostrPubkey);
  }
  body += "}\n";
  return body;
}

const ImageRecord noImage;

void writeFirstStage(http::ResponseWriter& w, ReadyAnswers::Bytes body) {
  // What the server's sniffing would name this text, stated.
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.write(std::move(body));
}

void failedToGetName(http::ResponseWriter& w, const Error& e, std::string_view username, std::string_view domain) {
  log.error().err(e).str("name", username).str("domain", domain).msg("failed to get name");
  writeLNURLError(w, Sprintf("failed to get name %s@%s", username, domain));
}

// The first stage and forward redirects, from the record's summary; the
// whole record is read only when its picture goes into the metadata.
void firstStage(const Runtime& rt, http::ResponseWriter& w, const http::Request& r, const std::string& username,
                const std::string& domain) {
  ReadyLookup ready = FindReadyAnswer(rt, ReadyAnswers::Kind::FirstStage, username, domain);
  if (ready.found.hit) {
    log.debug().str("username", username).str("domain", domain).msg("got lnurl request");
    writeFirstStage(w, std::move(ready.found.hit));
    return;
  }
  // An answer found through the base name of a sub-address is not kept: a
  // write of the base's record drops the base's key, not this one.
  bool viaBase = false;
  auto sum = summaryOf(rt, username, domain, &viaBase);
  if (!sum) {
    failedToGetName(w, sum.error(), username, domain);
    return;
  }
  if (sum->forward) {
    http::redirect(w, r, sum->host, 303);
    return;
  }
  log.debug().str("username", username).str("domain", domain).msg("got lnurl request");
  std::string body;
  if (sum->npubForm == RecordSummary::NpubForm::Empty || !rt.s.GetNostrProfile || !sum->hasPicture) {
    body = firstStageBody(rt, username, domain, *sum, noImage);
  } else {
    auto rec = recordOf(rt, username, domain);
    if (!rec) {
      failedToGetName(w, rec.error(), username, domain);
      return;
    }
    // Limits and picture from the same (whole) record, read after the summary.
    if ((*rec)->Kind == "forward") {
      http::redirect(w, r, (*rec)->Host, 303);
      return;
    }
    body = firstStageAnswer(rt, **rec, username, domain);
  }
  if (viaBase) {
    writeFirstStage(w, std::make_shared<const std::string>(std::move(body)));
    return;
  }
  writeFirstStage(w, KeepReadyAnswer(ready, username, domain, std::move(body)));
}

// The callback's own copy of a record read: it outlives this request in
// the watcher. None when the read failed or the user forwards (answered).
std::unique_ptr<Params> callbackRecord(http::ResponseWriter& w, const http::Request& r,
                                       const Result<std::shared_ptr<const Params>>& rec, const std::string& username,
                                       const std::string& domain) {
  if (!rec) {
    failedToGetName(w, rec.error(), username, domain);
    return nullptr;
  }
  const Params& stored = **rec;

  if (stored.Kind == "forward") {
    http::redirect(w, r, stored.Host, 303);
    return nullptr;
  }

  log.debug().str("username", username).str("domain", domain).msg("got lnurl request");

  auto params = std::make_unique<Params>(stored);
  params->Name = username;
  params->Domain = domain;
  return params;
}

// The callback stage on rt (which outlives it). Its frame waits as long as
// the backend: it holds the name, the domain and the record's pointer only.
boost::asio::awaitable<void> callback(const Runtime& rt, http::ResponseWriter& w, const http::Request& r) {
  std::string username = r.var("user");
  std::optional<std::string> domain = requestDomain(r, rt);
  if (!domain) {
    writeLNURLError(w, "incorrect domain");
    co_return;
  }
  // A shared store is read over the network: on the blocking executor.
  auto read = [&] { return recordOf(rt, username, *domain); };
  Result<std::shared_ptr<const Params>> rec =
      co_await exec::offloadWhen(rt.db && rt.db->shared(), std::move(read), r.cancel);
  std::unique_ptr<Params> params = callbackRecord(w, r, rec, username, *domain);
  if (rec) rec->reset();
  if (!params) co_return;
  co_await serveCallbackAsync(rt, w, r, std::move(params));
}

}  // namespace

std::string firstStageAnswer(const Runtime& rt, const Params& stored, std::string_view name, std::string_view domain) {
  return firstStageBody(rt, name, domain, summarize(stored), metadataHasImage(stored, rt.s) ? stored.Image : noImage);
}

void handleLNURL(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  const std::string username = r.var("user");

  auto domain = requestDomain(r, rt);
  if (!domain) {
    writeLNURLError(w, "incorrect domain");
    return;
  }

  if (!isLNURLCallback(r)) {
    firstStage(rt, w, r, username, *domain);
    return;
  }
  exec::runToEnd(callback(rt, w, r));
}

void refuseLNURLCallback(http::ResponseWriter& w, const http::Request&) {
  writeLNURLError(w, "Couldn't create invoice.");
}

// The callback's coroutine itself, without a frame of its own around it.
boost::asio::awaitable<void> handleLNURLCallback(http::ResponseWriter& w, const http::Request& r) {
  return callback(runtime(), w, r);
}

}  // namespace hg
