#include "web/grab.h"

#include "api/response.h"
#include "core/runtime.h"
#include "platform/exec/await.h"
#include "store/db.h"
#include "store/savename.h"
#include "web/formrecord.h"
#include "web/html.h"

namespace hg {

boost::asio::awaitable<void> handleGrabAsync(http::ResponseWriter& w, const http::Request& r) {
  const Settings& s = runtime().s;
  if (r.body.size() > kMaxGrabBody) {
    http::plainText(w, "413 Request Entity Too Large", 413);
    co_return;
  }
  const std::string name = r.formValue("name");
  const std::string kind = r.formValue("kind");
  if (name.empty() || kind.empty()) {
    sendError(w, 500, "internal error");
    co_return;
  }
  std::string domain = r.formValue("domain");
  if (domain.empty()) {
    // The form sends no domain when one is served; several need a choice.
    if (s.Domain.find(',') != std::string::npos) {
      sendError(w, 500, "internal error");
      co_return;
    }
    domain = s.Domain;
  }

  Params params = recordFromForm(r, NotifyBoxes::Read);

  if (!s.AllowRegistration && !(co_await storedName(name, domain, r.cancel))) {
    http::plainText(w, "Registration has been deactivated by adminsitrator for this domain", 500);
    co_return;
  }

  auto saved = co_await SaveNameAsync(name, domain, params, r.formValue("pin"), false, "", r.cancel);
  if (!saved) {
    http::plainText(w, saved.error().text, 500);
    co_return;
  }

  json::Value data = json::Value::object();
  data["pin"] = saved->pin;
  data["invoice"] = saved->inv;
  data["name"] = name;
  data["actual_domain"] = domain;
  renderHTML(w, grabHTML(), data);
}

void handleGrab(http::ResponseWriter& w, const http::Request& r) { exec::runToEnd(handleGrabAsync(w, r)); }

}  // namespace hg
