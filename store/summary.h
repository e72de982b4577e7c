// What the first pay stage and NIP-05 answer from, taken from a user record
// once per change rather than once per request: whether it forwards (and
// where), the sendable limits as numbers, whether it holds a picture, and the
// stored Npub decoded from bech32 once.
// Thread safety: values; summarize is pure, GetSummary as db.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace hg {

struct RecordSummary {
  // How the stored Npub reads: empty; an npub or note id (its 32 bytes in
  // npubKey); an nsec (a private key, never to be published); anything else
  // (kept as stored in npubText).
  enum class NpubForm : std::uint8_t { Empty, Key, Secret, Other };

  bool forward = false;     // Kind is "forward"; host then holds the target
  bool hasPicture = false;  // Image.DataURI is not empty
  NpubForm npubForm = NpubForm::Empty;
  std::optional<std::int64_t> minSendable;  // the stored text when it is a number
  std::optional<std::int64_t> maxSendable;
  std::array<std::uint8_t, 32> npubKey{};
  std::string host;      // forward only
  std::string npubText;  // NpubForm::Other only

  bool operator==(const RecordSummary&) const = default;
};

RecordSummary summarize(const Params& p);

// The summary of the record of name@domain: from the record cache's table
// when the store is one (store/recordcache.h), else read and decoded.
// Errors as GetRecord (no record: isNotFound()).
Result<RecordSummary> GetSummary(const Runtime& rt, std::string_view name, std::string_view domain);

}  // namespace hg
