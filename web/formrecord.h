// The user record that a form route (the registration form, the easy API)
// hands to SaveName, built from the request's form fields: "kind", "host",
// "key", "pak", "waki", "nodeid", "rune" and "npub" as sent (a field's first
// value in the body's form data, else in the query, else empty) and, when
// asked, the notification boxes "notifyzaps", "notifycomments" and
// "notifynonzaps", each true only when exactly "on". Every other field stays
// empty. Reads the fields the server parsed once (http::Request::parsed).
// Pure.
#pragma once

#include "platform/http/message.h"
#include "store/db.h"

namespace hg {

enum class NotifyBoxes { Ignore, Read };

Params recordFromForm(const http::Request& r, NotifyBoxes boxes);

}  // namespace hg
