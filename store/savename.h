// Saving a registration: the one way records are written at run time.
// Saves are serialised per key (a lock per key from the read to the write;
// two keys taken in ascending byte order); readers never take a lock.
// Thread safety: any number of saves may run at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "store/db.h"

namespace hg {

struct SaveResult {
  std::string pin;
  std::string inv;  // the test invoice; empty for "forward"
};

// Lower-cases name and domain, strips trailing "/" from params.Host, fetches
// the profile picture when asked, checks the PIN of an existing record,
// moves from previousname when overwrite is set, asks the backend for a
// 1000 msat test invoice (not for "forward") and stores the record.
// Failures: "name already exists! must provide pin", "couldn't make an
// invoice with the given data: %w", "couldn't delete previous entry: %w",
// the store's error.
Result<SaveResult> SaveName(std::string_view name, std::string_view domain, Params& params,
                            std::string_view providedPin, bool overwrite, std::string_view previousname);

}  // namespace hg
