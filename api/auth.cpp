// The body reader and the PIN middleware of the account API.
#include <algorithm>
#include <utility>

#include "api/api.h"
#include "api/response.h"
#include "core/runtime.h"
#include "platform/base/text.h"
#include "platform/exec/await.h"
#include "store/holding.h"

namespace hg {

namespace {

bool isServed(const Runtime& rt, std::string_view domain) {
  return std::find(rt.domains.begin(), rt.domains.end(), domain) != rt.domains.end();
}

bool isClaim(const http::Request& r) { return r.path.starts_with("/api/v1/claim"); }

}  // namespace

Params parseParams(const http::Request& r) {
  auto v = json::parse(r.body);
  if (!v) return Params{};
  return paramsFromJsonLenient(*v);
}

namespace {

// Answers the refusal and gives false when the request may not go on.
bool admitted(const Runtime& rt, http::ResponseWriter& w, const http::Request& r) {
  if (isClaim(r)) {
    // The claim saves under its body's domain (lower-cased on saving), so
    // that is the domain that must be served.
    const std::string domain = parseParams(r).Domain;
    if (!isServed(rt, text::toLower(domain))) {
      sendError(w, 400, "could not use domain: %s", domain);
      return false;
    }
    return true;
  }

  const std::string domain = r.var("domain");
  if (!isServed(rt, domain)) {
    sendError(w, 400, "could not use domain: %s", domain);
    return false;
  }
  const std::string name = r.var("name");
  // The PIN of the name's current holding: a former holder's is refused.
  auto current = CurrentPIN(rt, name, domain);
  if (!current) {
    sendError(w, 500, "error fetching user: %s", current.error());
    return false;
  }
  const std::string& pin = *current;
  const std::string provided = r.header("X-Pin");
  if (provided.empty()) {
    // Only the header authorises; a right PIN in the body tells the caller
    // where it belongs.
    const bool bodyHasPin = pinEquals(parseParams(r).Pin, pin);
    sendError(w, 401, "error fetching user: %s", bodyHasPin ? "X-Pin header not provided" : "wrong pin");
    return false;
  }
  if (!pinEquals(provided, pin)) {
    sendError(w, 401, "error fetching user: %s", "wrong pin");
    return false;
  }
  return true;
}

}  // namespace

http::Handler authenticate(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    if (admitted(runtime(), w, r)) next(w, r);
  };
}

http::AsyncHandler authenticateAsync(http::AsyncHandler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) -> boost::asio::awaitable<void> {
    // The PIN check reads the store: a shared one over the network, so on
    // the blocking executor.
    const Runtime& rt = runtime();
    auto check = [&rt, &w, &r] { return admitted(rt, w, r); };
    if (co_await exec::offloadWhen(rt.db && rt.db->shared(), std::move(check), r.cancel)) co_await next(w, r);
  };
}

}  // namespace hg
