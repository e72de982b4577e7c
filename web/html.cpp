#include "web/html.h"

#include <string>

#include "core/runtime.h"
#include "web/assets.h"

namespace hg {

namespace {

constexpr std::string_view kMarker = "{} // REPLACED WITH SERVER DATA";
constexpr std::string_view kSiteWord = "Lumidrop";

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (;;) {
    std::size_t at = text.find(from);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(to);
    text.remove_prefix(at + from.size());
  }
}

json::Value siteData() {
  const Settings& s = runtime().s;
  json::Value v = json::Value::object();
  v["domains"] = json::Value::array();
  for (const std::string& d : getDomains(s.Domain)) v["domains"].push_back(d);
  v["siteOwnerName"] = s.SiteOwnerName;
  v["siteOwnerURL"] = s.SiteOwnerURL;
  v["siteName"] = s.SiteName;
  v["usernameInfo"] = s.GlobalUsers ? "Desired Username (unique across all domains)" : "Desired Username";
  return v;
}

}  // namespace

std::string_view indexHTML() { return webassets::file("pages/index.html"); }
std::string_view grabHTML() { return webassets::file("pages/grab.html"); }

void renderHTML(http::ResponseWriter& w, std::string_view html, const json::Value& extraData) {
  const Settings& s = runtime().s;
  // The site name as the text of a JSON string: encodeString without its quotes.
  const std::string quoted = json::encodeString(s.SiteName);
  const std::string_view inString = std::string_view(quoted).substr(1, quoted.size() - 2);
  const std::string data =
      replaceAll("{..." + json::encode(siteData()) + ", ..." + json::encode(extraData) + "}", kSiteWord, inString);
  const std::string inHtml = http::htmlEscape(s.SiteName);

  std::string page;
  for (;;) {
    std::size_t at = html.find(kMarker);
    page += replaceAll(html.substr(0, at), kSiteWord, inHtml);
    if (at == std::string_view::npos) break;
    page += data;
    html.remove_prefix(at + kMarker.size());
  }
  w.setHeader("Content-Type", "text/html");
  w.writeHeader(200);
  w.write(page);
}

void handleIndex(http::ResponseWriter& w, const http::Request&) {
  const Settings& s = runtime().s;
  json::Value data = json::Value::object();
  data["allowregistration"] = s.AllowRegistration ? "true" : "false";
  data["notifynostr"] = s.NotifyNostrUsers ? "true" : "false";
  renderHTML(w, indexHTML(), data);
}

}  // namespace hg
