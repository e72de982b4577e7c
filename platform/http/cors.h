// The cross-origin layer in front of the router, with fixed settings: every
// origin ("*"), methods GET, POST and HEAD, request headers Accept,
// Content-Type and X-Requested-With, no credentials, nothing exposed, no
// max age. A preflight (OPTIONS with a non-empty Access-Control-Request-Method)
// is answered here with 204 and never reaches the router; every other request
// gets "Vary: Origin" (and Allow-Origin when allowed) and goes on.
// The layer writes no log lines.
// Thread safety: stateless; any thread.
#pragma once

#include "platform/http/message.h"

namespace hg::http {

namespace cors {

bool isPreflight(const Request& r);
// Writes the whole preflight answer (204 and its headers).
void answerPreflight(ResponseWriter& w, const Request& r);
// Adds the headers of an actual (non-preflight) request.
void decorate(ResponseWriter& w, const Request& r);

// The layer in front of next (e.g. Router::dispatcher()). A preflight never
// calls next and needs no blocking; other requests get next's Dispatch with
// decorate() as its before step.
Dispatcher wrap(Dispatcher next);

}  // namespace cors

}  // namespace hg::http
