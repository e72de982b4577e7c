// NIP-05 answers on "/.well-known/nostr.json?name=<name>" for the request's
// domain: {"names":{"<name>":"<hex key>"}} from the stored Npub (an npub or
// note id as its 64 hex digits, an nsec as "", anything else as stored).
// Failures are answers: 400 for a missing name or a domain not served, 404
// when the record cannot be read; with NIP05 off, an empty 200.
// Thread safety: any number of requests at once; reads the store only
// (does not block on the network, so it runs on an io thread).
#pragma once

#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "store/summary.h"

namespace hg {

// The body of the answer for name from the record's summary, line feed
// included. What is kept ready for it.
std::string nip05Answer(std::string_view name, const RecordSummary& sum);

void handleNip05(http::ResponseWriter& w, const http::Request& r);
// On a shared store (read over the network): whether the answer is not
// kept ready, so the handler may read the store; a ready one is held for
// the handler (store/answerlookup.h). Answers that need no record never block.
bool nip05MayBlock(const http::Request& r);

}  // namespace hg
