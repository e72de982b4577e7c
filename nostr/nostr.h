// NIP-05 answers on "/.well-known/nostr.json?name=<name>" for the request's
// domain: {"names":{"<name>":"<hex key>"},"relays":{"<hex key>":[RELAYS]}}
// from the stored Npub (an npub or note id as its 64 hex digits, anything
// else but an nsec as stored), a sub-address answering for its user's key.
// Failures are answers: 400 for a missing name or a domain not served, 404
// when the record cannot be read or has no public key; with NIP05 off, an
// empty 200. Every answer carries "Access-Control-Allow-Origin: *"; HEAD is
// answered as GET without the body (by the server).
// Thread safety: any number of requests at once; reads the store only
// (does not block on the network, so it runs on an io thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "platform/http/message.h"
#include "store/summary.h"

namespace hg {

// The answer's body for username's record, line feed included; none when
// the record has no public key to publish.
std::optional<std::string> nip05Answer(std::string_view username, const RecordSummary& sum, const Settings& s);

void handleNip05(http::ResponseWriter& w, const http::Request& r);
// On a shared store (read over the network): whether the answer is not
// kept ready, so the handler may read the store; a ready one is held for
// the handler (store/answerlookup.h). Answers that need no record never block.
bool nip05MayBlock(const http::Request& r);

}  // namespace hg
