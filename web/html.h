// Page rendering: the built-in pages get the site's data and their own data
// written into their script, and the index page handler ("/lnaddress").
// Thread safety: reads the settings only; any number of renders at once.
#pragma once

#include <string_view>

#include "platform/http/message.h"
#include "platform/json/json.h"

namespace hg {

// The page texts. Each holds the marker "{} // REPLACED WITH SERVER DATA"
// once, as the value of the script constant `initial`, and the word
// "Lumidrop" only in HTML text (the success page's title).
std::string_view indexHTML();
std::string_view grabHTML();

// Writes html with every marker replaced by "{...<site data>, ...<extraData>}"
// (both compact, HTML-safe JSON: domains, siteOwnerName, siteOwnerURL,
// siteName, usernameInfo; then extraData's members), then every "Lumidrop"
// replaced by SITE_NAME: escaped as JSON string text inside the inserted
// data, as HTML text elsewhere, so that no setting can end the script or
// change the markup. Content-Type "text/html", status 200. extraData is a
// JSON object.
void renderHTML(http::ResponseWriter& w, std::string_view html, const json::Value& extraData);

// "/lnaddress", any method: the index page with "allowregistration" and
// "notifynostr" as the texts "true" or "false".
void handleIndex(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
