#include "nostr/nostr.h"

#include <cstdint>
#include <string>

#include "core/domain.h"
#include "core/runtime.h"
#include "platform/base/format.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "store/answerlookup.h"
#include "store/summary.h"

namespace hg {

namespace {

// The key to publish, from the summary's decoded Npub. An npub (or a note
// id, the other public 32-byte form) becomes its 64 hex digits. A private
// key is never published: an nsec answers as the empty text. Anything that
// does not decode (hex, empty, malformed) and the pointer forms (nprofile,
// nevent, naddr) are answered as stored.
void appendPublishedKey(std::string& out, const RecordSummary& sum) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (sum.npubForm) {
    case RecordSummary::NpubForm::Key:
      out += '"';
      for (std::uint8_t b : sum.npubKey) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      out += '"';
      return;
    case RecordSummary::NpubForm::Other: json::appendString(out, sum.npubText); return;
    case RecordSummary::NpubForm::Empty:
    case RecordSummary::NpubForm::Secret: out += "\"\""; return;
  }
}

void writeAnswer(http::ResponseWriter& w, ReadyAnswers::Bytes body) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(std::move(body));
}

}  // namespace

std::string nip05Answer(std::string_view username, const RecordSummary& sum) {
  // {"names":{username:key}} and a line feed, written directly.
  std::string body;
  body.reserve(96 + username.size());
  body += "{\"names\":{";
  json::appendString(body, username);
  body += ':';
  appendPublishedKey(body, sum);
  body += "}}\n";
  return body;
}

bool nip05MayBlock(const http::Request& r) {
  const std::string username = r.query("name");
  if (username.empty()) return false;
  const auto domain = requestDomain(r);
  if (!domain) return false;
  if (!runtime().s.Nip05) return true;
  return !PrefetchReadyAnswer(ReadyAnswers::Kind::Nip05, username, *domain);
}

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

  ReadyLookup ready;
  if (runtime().s.Nip05) {
    ready = FindReadyAnswer(ReadyAnswers::Kind::Nip05, username, *domain);
    if (ready.found.hit) {
      writeAnswer(w, std::move(ready.found.hit));
      return;
    }
  }

  auto sum = GetSummary(username, *domain);
  if (!sum) {
    log.error().err(sum.error()).str("name", username).str("domain", *domain).msg("failed to get name");
    http::httpError(w, Sprintf("{\"error\": \"failed to get name %s@%s\"}", username, *domain), 404);
    return;
  }

  if (!runtime().s.Nip05) {
    w.writeHeader(200);
    return;
  }

  writeAnswer(w, KeepReadyAnswer(ready, username, *domain, nip05Answer(username, *sum)));
}

}  // namespace hg
