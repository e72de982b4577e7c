// Removal of credentials from error texts before they are shown or logged.
// Pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace hg {

// The text with the password of every URL's user information
// ("scheme://user:password@host") and every occurrence of each given secret
// replaced by "xxxxx". Secrets shorter than 4 bytes are not searched for
// (they would match ordinary words).
std::string redactCredentials(std::string_view text, std::span<const std::string> secrets = {});

// The password in the user information of a URL or of a bare
// "user:password@host:port" text; "" when there is none.
std::string userinfoPassword(std::string_view hostOrUrl);

}  // namespace hg
