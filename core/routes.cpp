/*
 * Fills the router with the server's URL patterns, each tied to a handler, its methods and, where
 * needed, a mark that the handler may block. The API and registration settings are consulted once,
 * while registering, so changing them later adds or removes no route. The redirect target of "/"
 * is read again on each request.
 */
#include "core/routes.h"

#include "core/settings.h"
#include "lnurl/lnurl.h"
#include "nostr/nostr.h"
#include "platform/http/staticfs.h"
#include "web/easy.h"

namespace hg {

namespace {

// Answer of the pages and account routes that this server does not offer yet.
void notImplemented(http::ResponseWriter& w, const http::Request&) {
  http::httpError(w, "not implemented", 501);
}

// "/" sends visitors to FORWARD_URL, or to the registration page.
void rootRedirect(http::ResponseWriter& w, const http::Request& r) {
  http::redirect(w, r, s.ForwardMainPageUrl.empty() ? "/lnaddress" : s.ForwardMainPageUrl, 303);
}

}  // namespace

void registerRoutes(http::Router& router) {
  router.handle("/.well-known/lnurlp/{user}", handleLNURL).methods({"GET"}).mayBlockWhen(lnurlMayBlock);
  router.handle("/.well-known/nostr.json", handleNip05).methods({"GET"});
  router.handle("/lnaddress", notImplemented);
  router.handle("/", rootRedirect);
  router.handlePrefix("/static/", http::serveStatic);
  router.handle("/grab", notImplemented).mayBlock();
  // Routes registered above this line exist even with the API off; those below are then unknown
  // paths and answer 404.
  if (!s.AllowAPI) return;
  router.handle("/api/easy/", handleEasy).mayBlock();
  router.handle("/api/listUsers/", handleListUsers).mayBlock();
  http::Router& v1 = router.subrouter("/api/v1", nullptr);
  // Needs both settings on, since the return above has already left when the API is off.
  if (s.AllowRegistration) v1.handle("/claim", notImplemented).methods({"POST"}).mayBlock();
  v1.handle("/users/{name}@{domain}", notImplemented).methods({"GET"});
  v1.handle("/users/{name}@{domain}", notImplemented).methods({"PUT"}).mayBlock();
  v1.handle("/users/{name}@{domain}", notImplemented).methods({"DELETE"});
}

}  // namespace hg
