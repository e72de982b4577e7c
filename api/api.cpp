// The four account handlers, behind authenticate (api/auth.cpp).
#include "api/api.h"

#include "api/response.h"
#include "platform/exec/await.h"
#include "store/savename.h"

namespace hg {

boost::asio::awaitable<void> ClaimAddressAsync(http::ResponseWriter& w, const http::Request& r) {
  Params params = parseParams(r);
  const std::string pin = params.Pin;
  auto saved = co_await SaveNameAsync(params.Name, params.Domain, params, pin, false, "", r.cancel);
  if (!saved) {
    sendError(w, 400, "could not register name: %s", saved.error());
    co_return;
  }
  json::Value data = json::Value::object();
  data["name"] = params.Name;
  data["domain"] = params.Domain;
  data["pin"] = saved->pin;
  data["invoice"] = saved->inv;
  sendSuccess(w, 201, Sprintf("claimed %v@%v", params.Name, params.Domain), std::move(data));
}

void ClaimAddress(http::ResponseWriter& w, const http::Request& r) { exec::runToEnd(ClaimAddressAsync(w, r)); }

void GetUser(http::ResponseWriter& w, const http::Request& r) {
  const std::string name = r.var("name");
  const std::string domain = r.var("domain");
  auto params = GetName(name, domain);
  if (!params) {
    sendError(w, 400, "%s", params.error());
    return;
  }
  params->Pin = ComputePIN(name, domain);
  sendSuccess(w, 200, Sprintf("%v@%v found", params->Name, domain), paramsToJson(*params));
}

boost::asio::awaitable<void> UpdateUserAsync(http::ResponseWriter& w, const http::Request& r) {
  Params params = parseParams(r);
  const std::string name = r.var("name");
  const std::string domain = r.var("domain");
  if (params.Pin.empty()) params.Pin = r.header("X-Pin");
  const std::string pin = params.Pin;
  if (auto saved = co_await SaveNameAsync(name, domain, params, pin, false, "", r.cancel); !saved) {
    sendError(w, 500, "%s", saved.error());
    co_return;
  }
  auto stored = co_await exec::offload([&] { return GetName(name, domain); }, r.cancel);
  if (!stored) {
    sendError(w, 500, "%s", stored.error());
    co_return;
  }
  stored->Pin = ComputePIN(name, domain);
  sendSuccess(w, 201, Sprintf("updated %v@%v parameters", params.Name, domain), paramsToJson(*stored));
}

void UpdateUser(http::ResponseWriter& w, const http::Request& r) { exec::runToEnd(UpdateUserAsync(w, r)); }

void DeleteUser(http::ResponseWriter& w, const http::Request& r) {
  const std::string name = r.var("name");
  const std::string domain = r.var("domain");
  if (auto r2 = DeleteName(name, domain); !r2) {
    sendError(w, 500, "%s", r2.error());
    return;
  }
  sendSuccess(w, 200, Sprintf("deleted %v@%v", name, domain), nullptr);
}

}  // namespace hg
