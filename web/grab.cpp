/*
 * Turns a posted registration form into a stored record and an HTML answer. The checks that need
 * only the request come first; then the coroutine awaits the registration check and finally the
 * save, so an incomplete form costs no store or backend work. The first failure ends the request,
 * and its text is reworded for the person at the form. On success the PIN and any test invoice are
 * handed to the result page.
 */
#include "web/grab.h"

#include "core/runtime.h"
#include "store/db.h"
#include "store/savename.h"
#include "web/formrecord.h"
#include "web/html.h"
#include "web/registration.h"

namespace hg {

namespace {

// Serves both to recognise the error and to cut it off, leaving the backend's own text as the
// detail.
constexpr std::string_view kInvoiceFailed = "couldn't make an invoice with the given data: ";

// A refusal of the store step in words for the person at the form; the
// backend's own text stays as the detail.
std::string inWords(std::string_view error) {
  // Errors are recognised by their text, so these strings must match what the save returns; one
  // that is reworded there falls through to the general sentence at the end.
  if (error == "name already exists! must provide pin")
    return "This name is already registered. To change its settings, untick \"This is a new Lightning Address\" "
           "and enter the secret PIN you got when you registered it.";
  if (error == kRegistrationClosed)
    return "New addresses cannot be registered here at the moment. An address that is already registered can "
           "still be changed with its secret PIN.";
  // Matched by its start, because the text goes on to list the allowed characters.
  if (error.starts_with("invalid name"))
    return "A name may hold only the letters a-z, the digits 0-9 and the signs - _ . (1 to 64 of them).";
  if (error == "forward host must be an http or https URL")
    return "For Forward, the URL must start with http:// or https://.";
  if (error.starts_with(kInvoiceFailed)) {
    std::string_view detail = error.substr(kInvoiceFailed.size());
    std::string hint;
    if (detail.find("unsupported protocol scheme") != std::string_view::npos)
      hint = " The host must start with http:// or https://.";
    return "Your node did not make the test invoice, so nothing was saved. Check the host and the key, and that "
           "the node can be reached from the internet." +
           hint + " (The node said: " + std::string(detail) + ")";
  }
  return "The address could not be saved: " + std::string(error);
}

// A failed form comes back as the form, with what was typed.
void refuse(http::ResponseWriter& w, const Settings& s, const http::Request& r, std::string_view words) {
  // Handing over the request is what lets the page show the typed values again.
  renderIndex(w, s, &r, words, 500);
}

}  // namespace

boost::asio::awaitable<void> handleGrabAsync(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  const Settings& s = rt.s;
  if (r.body.size() > kMaxGrabBody) {
    // Answered as plain text and not through refuse, which would fill a page from the form being
    // turned down.
    http::plainText(w, "413 Request Entity Too Large", 413);
    co_return;
  }
  const std::string name = r.formValue("name");
  const std::string kind = r.formValue("kind");
  if (name.empty()) {
    refuse(w, s, r, "Please enter the name you want before the @.");
    co_return;
  }
  if (kind.empty()) {
    refuse(w, s, r, "Please choose the type of your node's backend.");
    co_return;
  }
  std::string domain = r.formValue("domain");
  if (domain.empty()) {
    // The form sends no domain when one is served; several need a choice.
    if (s.Domain.find(',') != std::string::npos) {
      refuse(w, s, r, "Please choose one of the domains.");
      co_return;
  }
    // No comma was found, so the setting is taken as the one domain. A value such as
    // "example.com," does contain a comma and ends in the refusal above.
    domain = s.Domain;
  }

  Params params = recordFromForm(r, NotifyBoxes::Read);

  if (co_await registrationClosedFor(rt, name, domain, r.cancel)) {
    refuse(w, s, r, inWords(kRegistrationClosed));
    co_return;
  }

  // Unlike the easy API, the form cannot rename: it passes false and no previous name.
  auto saved = co_await SaveNameAsync(rt, name, domain, params, r.formValue("pin"), false, "", r.cancel);
  if (!saved) {
    refuse(w, s, r, inWords(saved.error().text));
    co_return;
  }

  json::Value data = json::Value::object();
  data["pin"] = saved->pin;
  data["invoice"] = saved->inv;
  // The name as typed; the stored one is lower-cased.
  data["name"] = name;
  data["actual_domain"] = domain;
  PageFills fills;
  if (!saved->inv.empty()) {
    // The invoice is the backend's text, so it is escaped, and v-pre keeps Vue from evaluating any
    // "{{ }}" in it.
    fills.emplace_back("invoiceBlock",
                       "        <p class=\"description\">\n"
                       "          To ensure the connection with your Lightning backend is configured\n"
                       "          properly, we've created a test invoice that can be seen below.\n"
                       "        </p>\n"
                       "        <canvas id=\"qr\"></canvas>\n"
                       "        <code class=\"code\" id=\"invoice\" v-pre>" +
                           http::htmlEscape(saved->inv) + "</code>\n");
  } else {
    // A forward address has no invoice; its slot is filled with nothing.
    fills.emplace_back("invoiceBlock", "");
  }
  renderHTML(w, s, grabHTML(), data, std::move(fills));
}

}  // namespace hg
