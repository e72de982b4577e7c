// The four account handlers, behind authenticate (api/auth.cpp).
#include "api/api.h"

#include "api/response.h"
#include "store/savename.h"

namespace hg {

void ClaimAddress(http::ResponseWriter& w, const http::Request& r) {
  Params params = parseParams(r);
  const std::string pin = params.Pin;
  auto saved = SaveName(params.Name, params.Domain, params, pin, false, "");
  if (!saved) {
    sendError(w, 400, "could not register name: %s", saved.error());
    return;
  }
  json::Value data = json::Value::object();
  data["name"] = params.Name;
  data["domain"] = params.Domain;
  data["pin"] = saved->pin;
  data["invoice"] = saved->inv;
  sendSuccess(w, 201, Sprintf("claimed %v@%v", params.Name, params.Domain), std::move(data));
}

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

void UpdateUser(http::ResponseWriter& w, const http::Request& r) {
  Params params = parseParams(r);
  const std::string name = r.var("name");
  const std::string domain = r.var("domain");
  if (params.Pin.empty()) params.Pin = r.header("X-Pin");
  const std::string pin = params.Pin;
  if (auto saved = SaveName(name, domain, params, pin, false, ""); !saved) {
    sendError(w, 500, "%s", saved.error());
    return;
  }
  auto stored = GetName(name, domain);
  if (!stored) {
    sendError(w, 500, "%s", stored.error());
    return;
  }
  stored->Pin = ComputePIN(name, domain);
  sendSuccess(w, 201, Sprintf("updated %v@%v parameters", params.Name, domain), paramsToJson(*stored));
}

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
