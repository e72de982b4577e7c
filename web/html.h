// Page rendering: the built-in pages get the site's data and their own data
// written into their script, and the index page handler ("/lnaddress").
// Thread safety: reads the settings only; any number of renders at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "platform/http/message.h"
#include "platform/json/json.h"

namespace hg {

// The page texts. Each holds the marker "{} // REPLACED WITH SERVER DATA"
// once, as the value of the script constant `initial`, and the word
// "Lumidrop" only in HTML text (the success page's title).
std::string_view indexHTML();
std::string_view grabHTML();

// Markup the server writes into a page's HTML (outside its script data):
// "[[key]]" becomes the markup of key, written as given (the caller
// escapes). Keys no fill names stay as they are.
using PageFills = std::vector<std::pair<std::string, std::string>>;

// Writes html with every marker replaced by "{...<site data>, ...<extraData>}"
// (both compact, HTML-safe JSON: domains, siteOwnerName, siteOwnerURL,
// siteName, usernameInfo; then extraData's members), then every "Lumidrop"
// replaced by SITE_NAME: escaped as JSON string text inside the inserted
// data, as HTML text elsewhere, so that no setting can end the script or
// change the markup. Before that the HTML gets its fills: those given, the
// asset addresses ("vueSrc", "qriousSrc", "fontsHref", web/pageassets.h),
// and every text member of the site data and of extraData, HTML-escaped, so
// that the page reads without scripts. Content-Type "text/html", the
// page's Content-Security-Policy (its inline scripts by hash), the status
// given. extraData is a JSON object.
// The site data and the asset choice come from s.
void renderHTML(http::ResponseWriter& w, const Settings& s, std::string_view html, const json::Value& extraData,
                PageFills fills = {}, int status = 200);

// The index page with "allowregistration" and "notifynostr" as the texts
// "true" or "false". typed (may be null) is a form that failed: its name,
// domain, kind, host, node id, npub and notification boxes come back, its
// secrets (key, rune, pak, waki, PIN) do not; error, when not empty, is
// shown above the form.
void renderIndex(http::ResponseWriter& w, const Settings& s, const http::Request* typed, std::string_view error,
                 int status);

// "/lnaddress", any method: the index page for a first visit.
void handleIndex(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
