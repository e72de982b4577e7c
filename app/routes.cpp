#include "app/routes.h"

#include "api/api.h"
#include "app/health.h"
#include "core/metrics.h"
#include "core/runtime.h"
#include "lnurl/lnurl.h"
#include "lnurl/verify.h"
#include "nostr/nostr.h"
#include "platform/http/staticfs.h"
#include "store/db.h"
#include "web/assets.h"
#include "web/easy.h"
#include "web/grab.h"
#include "web/html.h"

namespace hg {

namespace {

// "/" sends visitors to FORWARD_URL, or to the registration page.
void rootRedirect(http::ResponseWriter& w, const http::Request& r) {
  const Settings& s = runtime().s;
  http::redirect(w, r, s.ForwardMainPageUrl.empty() ? "/lnaddress" : s.ForwardMainPageUrl, 303);
}

}  // namespace

void registerRoutes(http::Router& router) {
  const Settings& s = runtime().s;
  kv::Store* const db = runtime().db;
  // Every route's answers are counted under its pattern.
  auto add = [](http::Router& r, std::string_view pattern, http::Handler h) -> auto& {
    return r.handle(pattern, countRequests(pattern, std::move(h)));
  };
  // A read of a shared (PostgreSQL) store is network work: off the io
  // threads, unless the answer is kept ready in memory. Otherwise only a
  // callback that calls out leaves them.
  const bool sharedStore = db && db->shared();
  // The router's own answers (404, 405, 301 to a clean path) are counted
  // together: a path nobody routes must not become a series of its own.
  router.wrapOwnAnswers([](http::Handler h) { return countRequests("unmatched", std::move(h)); });
  http::Router::Route& lnurlp = add(router, "/.well-known/lnurlp/{user}", handleLNURL).methods({"GET"});
  // A callback waits on the user's backend as a coroutine.
  lnurlp.asyncWhen(isLNURLCallback,
                   countRequests("/.well-known/lnurlp/{user}", http::AsyncHandler(handleLNURLCallback)));
  // A callback refused by the client's share gets the failed callback's answer.
  lnurlp.refuseWith(refuseLNURLCallback);
  if (sharedStore) lnurlp.mayBlockWhen(lnurlMayBlock);
  // Registrations and verify answers wait on relays, picture hosts and
  // backends holding no thread; their store work goes to the blocking
  // executor.
  auto addAsync = [](http::Router & r, std::string_view pattern, http::AsyncHandler h) -> auto& {
    return r.handleAsync(pattern, countRequests(pattern, std::move(h)));
  };
  addAsync(router, "/.well-known/lnurlp/{user}/verify/{hash}", handleVerify).methods({"GET"});
  http::Router::Route& nip05 = add(router, "/.well-known/nostr.json", handleNip05).methods({"GET", "HEAD"});
  if (sharedStore) nip05.mayBlockWhen(nip05MayBlock);
  add(router, "/healthz", handleHealthz);
  add(router, "/readyz", handleReadyz).mayBlock();
  add(router, "/lnaddress", handleIndex);
  add(router, "/", rootRedirect);
  router.handlePrefix("/static/", countRequests("/static/", http::staticFolder(webassets::files(), "static/")));
  addAsync(router, "/grab", handleGrabAsync);
  if (!s.AllowAPI) return;
  addAsync(router, "/api/easy/", handleEasyAsync);
  add(router, "/api/listUsers/", handleListUsers).mayBlock();
  // The account routes are counted together, refusals of the PIN check included.
  metrics::StatusCounters* v1Counts = &serverMetrics().route("/api/v1");
  http::Router& v1 = router.subrouter(
      "/api/v1", [v1Counts](http::Handler h) { return countRequests(*v1Counts, authenticate(std::move(h))); },
      [v1Counts](http::AsyncHandler h) { return countRequests(*v1Counts, authenticateAsync(std::move(h))); });
  if (s.AllowRegistration) v1.handleAsync("/claim", ClaimAddressAsync).methods({"POST"});
  http::Router::Route& getUser = v1.handle("/users/{name}@{domain}", GetUser).methods({"GET"});
  if (db && db->shared()) getUser.mayBlock();
  v1.handleAsync("/users/{name}@{domain}", UpdateUserAsync).methods({"PUT"});
  // A synchronous store write: kept off the io threads.
  v1.handle("/users/{name}@{domain}", DeleteUser).methods({"DELETE"}).mayBlock();
  v1.handle("/users/{name}@{domain}/pin", RotateUserPIN).methods({"POST"}).mayBlock();
}

}  // namespace hg
