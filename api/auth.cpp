// The body reader and the PIN middleware of the account API.
#include <algorithm>
#include <utility>

#include "api/api.h"
#include "api/response.h"
#include "core/runtime.h"
#include "platform/base/text.h"
#include "store/holding.h"

namespace hg {

namespace {

bool isServed(std::string_view domain) {
  const Settings& s = runtime().s;
  const std::vector<std::string> served = getDomains(s.Domain);
  return std::find(served.begin(), served.end(), domain) != served.end();
}

bool isClaim(const http::Request& r) { return r.path.starts_with("/api/v1/claim"); }

}  // namespace

Params parseParams(const http::Request& r) {
  auto v = json::parse(r.body);
  if (!v) return Params{};
  return paramsFromJsonLenient(*v);
}

http::Handler authenticate(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    if (isClaim(r)) {
      // The claim saves under its body's domain (lower-cased on saving), so
      // that is the domain that must be served.
      const std::string domain = parseParams(r).Domain;
      if (!isServed(text::toLower(domain))) {
        sendError(w, 400, "could not use domain: %s", domain);
        return;
      }
      next(w, r);
      return;
    }

    const std::string domain = r.var("domain");
    if (!isServed(domain)) {
      sendError(w, 400, "could not use domain: %s", domain);
      return;
    }
    const std::string name = r.var("name");
    // The PIN of the name's current holding: a former holder's is refused.
    auto current = CurrentPIN(name, domain);
    if (!current) {
      sendError(w, 500, "error fetching user: %s", current.error());
      return;
    }
    const std::string& pin = *current;
    const std::string provided = r.header("X-Pin");
    if (provided.empty()) {
      // Only the header authorises; a right PIN in the body tells the caller
      // where it belongs.
      const bool bodyHasPin = pinEquals(parseParams(r).Pin, pin);
      sendError(w, 401, "error fetching user: %s", bodyHasPin ? "X-Pin header not provided" : "wrong pin");
      return;
    }
    if (!pinEquals(provided, pin)) {
      sendError(w, 401, "error fetching user: %s", "wrong pin");
      return;
    }
    next(w, r);
  };
}

}  // namespace hg
