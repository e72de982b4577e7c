// The request domain: with one served domain, that one whatever the host;
// with several, the first (in DOMAIN order) that occurs as a substring of the
// request's host (URL host, else the Host header, port included); none gives
// no domain, which callers answer as "incorrect domain".
#pragma once

#include <optional>
#include <string>

#include "platform/http/message.h"

namespace hg {

std::optional<std::string> requestDomain(const http::Request& r);

}  // namespace hg
