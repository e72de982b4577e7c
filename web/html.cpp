/*
 * Turns the page templates into finished responses. The index page goes from handleIndex to
 * renderIndex, which collects its script data and its markup fills, and on to renderHTML, which
 * adds the site's own data and sends the result. There the template is cut at each marker: the
 * HTML between markers passes through fillIn and then replaceAll, while the JSON goes in as it is
 * and is never searched for fills. fillIn does not escape, so whatever is put into a PageFills
 * must be escaped first.
 */
#include "web/html.h"

#include <string>

#include "core/runtime.h"
#include "web/assets.h"
#include "web/pageassets.h"

namespace hg {

namespace {

// Takes in the placeholder object and the comment behind it, so both go when the data is written;
// the line break that follows stays.
constexpr std::string_view kMarker = "{} // REPLACED WITH SERVER DATA";
constexpr std::string_view kSiteWord = "Lumidrop";
// Each name makes a fill key such as "kind=lnd", which must match the key in the page letter for
// letter.
constexpr std::string_view kKinds[] = {"lnbits", "lnd", "commando", "sparko", "eclair", "lnpay", "forward"};

// Copies text up to each match, then to, and goes on behind the match, so from inside to is not
// replaced again. from must not be empty: it would match at 0 forever and the loop would not end.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (;;) {
    std::size_t at = text.find(from);
    // With no match left, at is npos and substr takes the whole rest, so the tail is copied before
    // the return.
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(to);
    text.remove_prefix(at + from.size());
  }
}

// Every "[[key]]" of text that fills names becomes its markup, in one pass:
// inserted markup is never read again.
std::string fillIn(std::string_view text, const PageFills& fills) {
  std::string out;
  for (;;) {
    std::size_t open = text.find("[[");
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view key = text.substr(open + 2, close - open - 2);
    const std::string* markup = nullptr;
    // The first fill of a name wins, so the order in which renderHTML appends them is their
    // precedence.
    for (const auto& [k, v] : fills)
      if (k == key) {
        markup = &v;
        break;
      }
    out.append(text.substr(0, open));
    if (markup) {
      out.append(*markup);
      text.remove_prefix(close + 2);
    } else {
      // Only the brackets are passed over, so a real key behind a stray pair is still found: in
      // "[[a [[name]]" the key "a [[name" matches nothing, then "name" is read and filled.
      out.append("[[");
      text.remove_prefix(open + 2);
    }
  }
  out.append(text);
  return out;
}

json::Value siteData(const Settings& s) {
  json::Value v = json::Value::object();
  // Set before the loop so that a site without domains still gives the script an empty list.
  v["domains"] = json::Value::array();
  for (const std::string& d : getDomains(s.Domain)) v["domains"].push_back(d);
  v["siteOwnerName"] = s.SiteOwnerName;
  v["siteOwnerURL"] = s.SiteOwnerURL;
  v["siteName"] = s.SiteName;
  v["usernameInfo"] = s.GlobalUsers ? "Desired Username (unique across all domains)" : "Desired Username";
  return v;
}

// The text members of a record, HTML-escaped, as fills of their own name.
void addTextFills(PageFills& fills, const json::Value& record) {
  if (!record.is_object()) return;
  // Members that are not text, such as the domains array, get no fill.
  for (const auto& item : record.items())
    if (item.value().is_string()) fills.emplace_back(item.key(), http::htmlEscape(item.value().get<std::string>()));
}

// With one domain this is plain text and the form sends no domain field; only several domains give
// a list to choose from. If typed matches none of them, no option is marked and the browser shows
// the first.
std::string domainField(const std::vector<std::string>& domains, std::string_view typed) {
  if (domains.empty()) return "";
  if (domains.size() == 1)
    return "              <div class=\"domain-wrapper\" v-pre><span>@" + http::htmlEscape(domains[0]) +
           "</span></div>\n";
  std::string out =
      "              <div class=\"domain-wrapper\" v-pre>\n                <span>@</span>\n"
      "                <select class=\"input\" name=\"domain\">\n";
  for (const std::string& d : domains) {
    const std::string e = http::htmlEscape(d);
    // Compares the raw domain, since typed is not escaped either.
    out += "                  <option value=\"" + e + "\"" + (d == typed ? " selected" : "") + ">" + e + "</option>\n";
  }
  return out + "                </select>\n              </div>\n";
}

// The notification boxes: as sent when the form comes back, else the
// first visit's choice (non-zaps only).
std::string notificationBoxes(const http::Request* typed) {
  auto box = [&](const char* name, const char* label, bool byDefault) {
    // Browsers leave an unticked box out of the form, so on a returned form a missing value means
    // off and byDefault must not apply: a user who cleared "notifynonzaps" gets it back cleared.
    const bool on = typed ? typed->formValue(name) == "on" : byDefault;
    return std::string("            <label><input type=\"checkbox\" name=\"") + name + "\"" + (on ? " checked" : "") +
           " /> " + label + "</label>\n";
  };
  return "          <div id=\"nostrnotifications\">\n"
         "            <p class=\"bold-small\">Get notifed on Nostr</p>\n" +
         box("notifycomments", "Zaps with Comments", false) + box("notifyzaps", "Zaps without Comments", false) +
         box("notifynonzaps", "Non-Zaps", true) + "          </div>\n";
}

}  // namespace

std::string_view indexHTML() { return webassets::file("pages/index.html"); }
std::string_view grabHTML() { return webassets::file("pages/grab.html"); }

void renderHTML(http::ResponseWriter& w, const Settings& s, std::string_view html, const json::Value& extraData,
                PageFills fills, int status) {
  const json::Value site = siteData(s);
  const PageAssets& assets = pageAssets(s.AssetsFromCDN);
  fills.emplace_back("vueSrc", http::htmlEscape(assets.vueSrc));
  fills.emplace_back("qriousSrc", http::htmlEscape(assets.qriousSrc));
  fills.emplace_back("fontsHref", http::htmlEscape(assets.fontsHref));
  // Appended behind the caller's fills, so a field that renderIndex has filled keeps its markup
  // even if the data has a member of that name. In the script it is the other way round: extraData
  // is spread last and overrides the site data.
  addTextFills(fills, site);
  addTextFills(fills, extraData);

  // The site name as the text of a JSON string: encodeString without its quotes.
  const std::string quoted = json::encodeString(s.SiteName);
  // A view into quoted, which must live until data is built. The two quotes are there even for an
  // empty name, so the length cannot drop below zero.
  const std::string_view inString = std::string_view(quoted).substr(1, quoted.size() - 2);
  const std::string data =
      replaceAll("{..." + json::encode(site) + ", ..." + json::encode(extraData) + "}", kSiteWord, inString);
  const std::string inHtml = http::htmlEscape(s.SiteName);

  std::string page;
  for (;;) {
    std::size_t at = html.find(kMarker);
    // Fills go in before the site word is replaced, so the word is also replaced inside the fills.
    page += replaceAll(fillIn(html.substr(0, at), fills), kSiteWord, inHtml);
    if (at == std::string_view::npos) break;
    page += data;
    html.remove_prefix(at + kMarker.size());
  }
  w.setHeader("Content-Type", "text/html");
  // Taken from the finished page: the hashes must cover the scripts with their data in place, or
  // the browser would refuse to run them. The script texts are views into page, so page must not
  // change before the policy is built.
  w.setHeader("Content-Security-Policy", pagePolicy(s.AssetsFromCDN, inlineScripts(page)));
  w.writeHeader(status);
  w.write(page);
}

void renderIndex(http::ResponseWriter& w, const Settings& s, const http::Request* typed, std::string_view error,
                 int status) {
  // Without a form every field reads as empty, so the code below needs no other check for a first
  // visit.
  auto typedValue = [&](const char* name) { return typed ? typed->formValue(name) : std::string(); };
  const std::string kind = typedValue("kind");

  json::Value data = json::Value::object();
  // Text and not a JSON boolean, because the page compares with === 'false', which a boolean would
  // not match.
  data["allowregistration"] = s.AllowRegistration ? "true" : "false";
  data["notifynostr"] = s.NotifyNostrUsers ? "true" : "false";
  data["typedKind"] = kind;
  // Whoever sent a PIN was changing an address.
  data["typedNew"] = typedValue("pin").empty() ? "true" : "false";

  // What was typed comes back, except the secrets (keys, rune, PIN).
  PageFills fills;
  fills.emplace_back(
      "error", error.empty() ? std::string()
                             : "        <p class=\"error\" role=\"alert\" v-pre>" + http::htmlEscape(error) + "</p>\n");
  for (const char* field : {"name", "host", "nodeid", "npub"})
    fills.emplace_back(field, http::htmlEscape(typedValue(field)));
  // Without scripts the browser would pick the first kind by itself.
  fills.emplace_back("kind=", kind.empty() ? " selected" : "");
  // Every key gets a fill, even an empty one, since fillIn would leave an unnamed "[[kind=lnd]]"
  // visible in the page. A kind outside the list marks no option.
  for (std::string_view k : kKinds) fills.emplace_back("kind=" + std::string(k), k == kind ? " selected" : "");
  fills.emplace_back("domainField", domainField(getDomains(s.Domain), typedValue("domain")));
  fills.emplace_back("notifications", s.NotifyNostrUsers ? notificationBoxes(typed) : "");
  fills.emplace_back("deactivated", s.AllowRegistration
                                        ? ""
                                        : "          <p class=\"bold-small\" v-if=\"allowregistration === 'false' && "
                                          "isNew\">\n            Registration has been deactivated by adminsitrator "
                                          "for this domain\n          </p>");
  renderHTML(w, s, indexHTML(), data, std::move(fills), status);
}

void handleIndex(http::ResponseWriter& w, const http::Request&) { renderIndex(w, runtime().s, nullptr, "", 200); }

}  // namespace hg
