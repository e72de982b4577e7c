// The Lightning Address pay request: both LNURL-pay stages on
// "/.well-known/lnurlp/{user}", the metadata text that invoices commit to,
// and the server's Nostr identity.
// Thread safety: handlers run concurrently; they read the runtime only.
#pragma once

#include <string>

#include "core/runtime.h"
#include "platform/codec/codec.h"
#include "platform/http/message.h"
#include "store/db.h"

namespace hg {

struct PayMetadata {
  std::string description;
  ImageRecord image;
  std::string identifier;
};

// Sets the server's Nostr identity of rt (allowNostr, nostrPrivkeyHex,
// nostrPubkey) from the NOSTR_PRIVATE_KEY setting; start-up calls it on the
// runtime it builds.
void initNostrIdentity(Runtime& rt, const std::string& setting);

PayMetadata metaData(const Params& params, const Settings& s);
// The compact JSON array of [type, value] entries, to the byte.
std::string encodeMetadata(const PayMetadata& m);
// encodeMetadata's text appended to out, from its parts.
void appendMetadata(std::string& out, std::string_view description, const ImageRecord& image,
                    std::string_view identifier);
// Whether metaData() copies the record's picture into the metadata (only
// with GET_NOSTR_PROFILE on).
bool metadataHasImage(const Params& params, const Settings& s);

// The first-stage answer of a stored record (not a forward one) asked for
// as name@domain: the body, line feed included, with the picture in the
// metadata when metadataHasImage(); the server's identity and settings are
// rt's. What is kept ready for it.
std::string firstStageAnswer(const Runtime& rt, const Params& stored, std::string_view name, std::string_view domain);

// A user name as it goes into a URL path: every byte other than letters,
// digits, "-", ".", "_", "~" and "+" percent-encoded (names stored before
// names were held to those characters may hold blanks or controls).
std::string escapeNameInPath(std::string_view name);

// {"status":"ERROR","reason":...} followed by a line feed.
void writeLNURLError(http::ResponseWriter& w, std::string_view reason);

// Both stages; a callback runs handleLNURLCallback to its end, blocking.
void handleLNURL(http::ResponseWriter& w, const http::Request& r);
// Whether the request is a callback (a non-empty "amount"): the stage that
// calls out to the user's backend.
bool isLNURLCallback(const http::Request& r);
// The callback stage as a coroutine: a forward user is redirected, a
// missing one answered at once, else the backend is asked for the invoice
// without a thread held while it answers.
boost::asio::awaitable<void> handleLNURLCallback(http::ResponseWriter& w, const http::Request& r);
// The answer to a callback that a bound refused: the LNURL error record of
// "Couldn't create invoice.", as when the backend fails.
void refuseLNURLCallback(http::ResponseWriter& w, const http::Request& r);
// Whether a first stage may block: on a shared store unless its answer is
// kept ready (then held for the handler, store/answerlookup.h); never on a
// local store. Asked of first stages only: the route runs a callback as
// its coroutine (asyncWhen isLNURLCallback) without asking.
bool lnurlMayBlock(const http::Request& r);

}  // namespace hg
