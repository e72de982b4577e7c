// The easy API: register, change or rename an address in one form call. The
// user listing: every stored name, one "name@domain" line each.
#include "web/easy.h"

#include "core/runtime.h"
#include "platform/exec/await.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "store/db.h"
#include "store/savename.h"
#include "web/formrecord.h"
#include "web/registration.h"

namespace hg {

boost::asio::awaitable<void> handleEasyAsync(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  const std::string name = r.formValue("name");
  const std::string currentname = r.formValue("currentname");
  const std::string domain = r.formValue("domain");
  const std::string pin = r.formValue("pin");

  Params params = recordFromForm(r, NotifyBoxes::Ignore);

  if (co_await registrationClosedFor(rt, name, domain, r.cancel)) {
    http::plainText(w, kRegistrationClosed, 500);
    co_return;
  }

  // No "currentname" is a plain save of "name": moving from the empty name
  // would otherwise check and remove the record stored under "@domain".
  const std::string& previous = currentname.empty() ? name : currentname;
  auto saved = co_await SaveNameAsync(rt, name, domain, params, pin, true, previous, r.cancel);
  if (!saved) {
    http::plainText(w, saved.error().text, 500);
    co_return;
  }

  json::Value answer = json::Value::object();
  answer["ok"] = true;
  answer["pin"] = saved->pin;
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(201);
  w.write(json::encode(answer));
  w.write("\n");
}

void handleEasy(http::ResponseWriter& w, const http::Request& r) { exec::runToEnd(handleEasyAsync(w, r)); }

void handleListUsers(http::ResponseWriter& w, const http::Request&) {
  const Runtime& rt = runtime();
  std::vector<std::string> storedDomains;
  auto users = GetAllUsers(rt, rt.s.Domain, &storedDomains);
  if (!users) {
    // An unreadable store is no empty one: the failure is answered as such.
    log.error().err(users.error()).msg("listing users failed");
    http::plainText(w, "Internal Server Error", 500);
    return;
  }
  // One served domain: that domain on every line. Several: the domain a
  // record was saved with, so each line is a usable address; records without
  // one (older saves with an empty domain) get the whole setting.
  const std::vector<std::string>& served = rt.domains;
  std::string body;
  for (std::size_t i = 0; i < users->size(); ++i) {
    const Params& u = (*users)[i];
    std::string_view label = u.Domain;
    if (served.size() == 1)
      label = served.front();
    else if (served.size() > 1 && i < storedDomains.size() && !storedDomains[i].empty())
      label = storedDomains[i];
    body += u.Name;
    body += '@';
    body += label;
    body += '\n';
  }
  if (!body.empty()) {
    // Stated, not sniffed: a stored name must never make this page HTML.
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
  }
  w.writeHeader(200);
  w.write(body);
}

}  // namespace hg
