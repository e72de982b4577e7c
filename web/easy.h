// The easy API ("/api/easy/") and the user listing ("/api/listUsers/").
// handleEasy registers, changes or renames an address from one form call
// (name, currentname, domain, pin and the backend's fields): 201 with
// {"ok":true,"pin":...} on success; every refusal (registration closed for
// a new name, a save that SaveName refuses) is a 500 carrying the error's
// text (http::httpError). handleListUsers answers every stored name as one
// "name@domain" line (text/plain, nosniff); when the store cannot be read
// (or holds a record that does not decode) it logs why and answers 500
// "Internal Server Error" as plain text, never an empty listing.
// handleEasyAsync is handleEasy as an asynchronous handler: it waits on the
// profile and picture holding no thread, and does its store reads, the test
// invoice and the write on the blocking executor; handleEasy runs it to its
// end on the calling thread. handleListUsers reads the store: its route is
// marked mayBlock. Any number of calls at once (saves are serialised per name).
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/http/message.h"

namespace hg {

boost::asio::awaitable<void> handleEasyAsync(http::ResponseWriter& w, const http::Request& r);
void handleEasy(http::ResponseWriter& w, const http::Request& r);
void handleListUsers(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
