// The account API under "/api/v1": claim an address, and read, replace or
// delete its registration with its PIN. Every answer is the JSON envelope of
// api/response.h with Content-Type "application/json".
//  - parseParams: the request body as a user record; JSON only, never fails
//    (what does not decode stays empty).
//  - authenticate: the middleware of every "/api/v1" route. User routes need
//    {domain} to be a served domain, byte for byte, and the "X-Pin" header to
//    be the PIN of the address's current holding; the claim route needs no PIN, and its body's
//    "domain" must be a served domain.
// ClaimAddressAsync and UpdateUserAsync (behind authenticateAsync, the same
// checks) are the asynchronous handlers of the two routes that save: they
// wait on the profile, the picture and the test invoice holding no thread,
// and do their store work on the blocking executor.
// Thread safety: handlers keep no state between requests.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/http/message.h"
#include "store/db.h"

namespace hg {

Params parseParams(const http::Request& r);
http::Handler authenticate(http::Handler next);
http::AsyncHandler authenticateAsync(http::AsyncHandler next);

boost::asio::awaitable<void> ClaimAddressAsync(http::ResponseWriter& w, const http::Request& r);
boost::asio::awaitable<void> UpdateUserAsync(http::ResponseWriter& w, const http::Request& r);

void GetUser(http::ResponseWriter& w, const http::Request& r);
void DeleteUser(http::ResponseWriter& w, const http::Request& r);
// POST "/users/{name}@{domain}/pin": a new PIN for the address, the old one
// revoked (store/holding.h); 201 with {"name","domain","pin"}.
void RotateUserPIN(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
