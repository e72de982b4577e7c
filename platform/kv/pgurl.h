// Texts that name a store: telling a PostgreSQL connection URL from a
// RocksDB directory, and writing a URL so that no password shows.
// Thread safety: pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hg::kv {

// True for a text that starts with "postgres://" or "postgresql://" (scheme
// in any case).
bool isPostgresURL(std::string_view s);

// Checks a STORE_URL value that is not empty: a postgres:// or
// postgresql:// URL with something after the scheme. Errors: "not a URL"
// and "unknown scheme", each naming what is accepted; the error never
// repeats the value (it may hold a password).
Result<void> checkStoreURL(std::string_view url);

// The URL with the password of its user part and any "password" query
// parameter written as "xxxxx"; fit for log lines.
std::string redactURL(std::string_view url);

// The password texts of the URL (as written and percent-decoded), for
// scrubbing from error texts that a driver builds from the URL.
std::vector<std::string> urlSecrets(std::string_view url);

// text with every occurrence of each secret replaced by "xxxxx".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace hg::kv
