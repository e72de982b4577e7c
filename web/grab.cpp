#include "web/grab.h"

#include "api/response.h"
#include "core/runtime.h"
#include "store/db.h"
#include "store/savename.h"
#include "web/formrecord.h"
#include "web/html.h"

namespace hg {

void handleGrab(http::ResponseWriter& w, const http::Request& r) {
  const Settings& s = runtime().s;
  if (r.body.size() > kMaxGrabBody) {
    http::plainText(w, "413 Request Entity Too Large", 413);
    return;
  }
  const std::string name = r.formValue("name");
  const std::string kind = r.formValue("kind");
  if (name.empty() || kind.empty()) {
    sendError(w, 500, "internal error");
    return;
  }
  std::string domain = r.formValue("domain");
  if (domain.empty()) {
    // The form sends no domain when one is served; several need a choice.
    if (s.Domain.find(',') != std::string::npos) {
      sendError(w, 500, "internal error");
      return;
    }
    domain = s.Domain;
  }

  Params params = recordFromForm(r, NotifyBoxes::Read);

  if (!s.AllowRegistration && !GetName(name, domain)) {
    http::plainText(w, "Registration has been deactivated by adminsitrator for this domain", 500);
    return;
  }

  auto saved = SaveName(name, domain, params, r.formValue("pin"), false, "");
  if (!saved) {
    http::plainText(w, saved.error().text, 500);
    return;
  }

  json::Value data = json::Value::object();
  data["pin"] = saved->pin;
  data["invoice"] = saved->inv;
  data["name"] = name;
  data["actual_domain"] = domain;
  renderHTML(w, grabHTML(), data);
}

}  // namespace hg
