// Health answers for load balancers and orchestrators:
//  "/healthz": 200 "ok" while the process serves;
//  "/readyz": 200 "ok" while the store answers a read, else 503 with the reason.
// Thread safety: stateless; readyz reads the store.
#pragma once

#include "platform/http/message.h"

namespace hg {

void handleHealthz(http::ResponseWriter& w, const http::Request& r);
void handleReadyz(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
