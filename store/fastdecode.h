// The stored JSON of a record as this server writes it (encodeParams:
// members in field order, no white space), decoded without building a JSON
// value tree. Anything else - other member order or case, white space,
// escapes it does not expect, bytes above ASCII, bad Base64 - gives nullopt,
// and the caller uses the general decoder, which then decides (and names
// the error). For text it accepts it gives what the general decoder gives.
// Thread safety: pure.
#pragma once

#include <optional>
#include <string_view>

#include "store/db.h"

namespace hg {

std::optional<Params> decodeStoredParams(std::string_view text);

}  // namespace hg
