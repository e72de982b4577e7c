// The four account handlers, behind authenticate (api/auth.cpp).
#include "api/api.h"

#include "api/response.h"
#include "core/runtime.h"
#include "platform/base/text.h"
#include "platform/exec/await.h"
#include "store/holding.h"
#include "store/savename.h"

namespace hg {

// Saves the body's record under the name and domain it gives. The route asks for no X-Pin header,
// so the body's PIN is what lets a claim replace an existing record; without it such a claim is
// refused with 400.
boost::asio::awaitable<void> ClaimAddressAsync(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  Params params = parseParams(r);
  const std::string pin = params.Pin;
  auto saved = co_await SaveNameAsync(rt, params.Name, params.Domain, params, pin, false, "", r.cancel);
  if (!saved) {
    sendError(w, 400, "could not register name: %s", saved.error());
    co_return;
  }
  json::Value data = json::Value::object();
  // SaveNameAsync has put the saved spelling into params: a claim for Alice at Example.com answers
  // alice and example.com.
  data["name"] = params.Name;
  data["domain"] = params.Domain;
  data["pin"] = saved->pin;
  data["invoice"] = saved->inv;
  sendSuccess(w, 201, Sprintf("claimed %v@%v", params.Name, params.Domain), std::move(data));
}

// Reads the record first, so a name without one ends in 400 with the store's text. The PIN from
// CurrentPIN then replaces whatever the record carried.
void GetUser(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  const std::string name = r.var("name");
  const std::string domain = r.var("domain");
  auto params = GetName(rt, name, domain);
  if (!params) {
    sendError(w, 400, "%s", params.error());
    return;
  }
  auto pin = CurrentPIN(rt, name, domain);
  if (!pin) {
    sendError(w, 400, "%s", pin.error());
    return;
  }
  params->Pin = std::move(*pin);
  sendSuccess(w, 200, Sprintf("%v@%v found", params->Name, domain), paramsToJson(*params));
}

boost::asio::awaitable<void> UpdateUserAsync(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  Params params = parseParams(r);
  const std::string name = r.var("name");
  const std::string domain = r.var("domain");
  // A PIN in the body takes precedence over the header the middleware checked. A body with a
  // different PIN therefore passes authenticateAsync and is then refused by SaveNameAsync,
  // answered as 500.
  if (params.Pin.empty()) params.Pin = r.header("X-Pin");
  const std::string pin = params.Pin;
  auto saved = co_await SaveNameAsync(rt, name, domain, params, pin, false, "", r.cancel);
  if (!saved) {
    sendError(w, 500, "%s", saved.error());
    co_return;
  }
  // The answer shows the record as read back from the store, not the request body. The lambda
  // holds name and domain by reference; they live in the coroutine's frame, which outlasts the
  // co_await.
  auto read = [&] { return GetName(rt, name, domain); };
  auto stored = co_await exec::offload(std::move(read), r.cancel);
  if (!stored) {
    sendError(w, 500, "%s", stored.error());
    co_return;
  }
  stored->Pin = saved->pin;
  sendSuccess(w, 201, Sprintf("updated %v@%v parameters", params.Name, domain), paramsToJson(*stored));
}

void DeleteUser(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  const std::string name = r.var("name");
  const std::string domain = r.var("domain");
  // Only while the PIN the middleware checked is still the current one.
  if (auto r2 = ReleaseName(rt, name, domain, r.header("X-Pin")); !r2) {
    sendError(w, 500, "%s", r2.error());
    return;
  }
  sendSuccess(w, 200, Sprintf("deleted %v@%v", name, domain), nullptr);
}

void RotateUserPIN(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  const std::string name = r.var("name");
  const std::string domain = r.var("domain");
  auto pin = RotatePIN(rt, name, domain, r.header("X-Pin"));
  if (!pin) {
    // A name without a record gives 400, as in GetUser; other failures give 500.
    sendError(w, pin.error().isNotFound() ? 400 : 500, "%s", pin.error());
    return;
  }
  json::Value data = json::Value::object();
  // The data carries the lower-case name while the message keeps the path's spelling. The domain
  // goes out as it came: the middleware admits only an exact match of a served one.
  data["name"] = text::toLower(name);
  data["domain"] = domain;
  data["pin"] = std::move(*pin);
  sendSuccess(w, 201, Sprintf("new pin for %v@%v", name, domain), std::move(data));
}

}  // namespace hg
