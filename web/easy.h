// The easy API ("/api/easy/") and the user listing ("/api/listUsers/").
#pragma once

#include "platform/http/message.h"

namespace hg {

void handleEasy(http::ResponseWriter& w, const http::Request& r);
void handleListUsers(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
