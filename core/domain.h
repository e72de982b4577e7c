// The request domain: with one served domain, that one whatever the host;
// with several, the first (in DOMAIN order) that occurs as a substring of the
// request's host (URL host, else the Host header, port included); none gives
// no domain, which callers answer as "incorrect domain". The domains are
// rt.domains, split once when rt was installed.
#pragma once

#include <optional>
#include <string>

#include "core/runtime.h"
#include "platform/http/message.h"

namespace hg {

std::optional<std::string> requestDomain(const http::Request& r, const Runtime& rt);

}  // namespace hg
