// What a payment watch needs to finish after a restart, and its stored form:
// the issued-invoice record (invoice, comment, zap sender and note, receipt
// draft and its relays), the user's record (backend and notification
// choices) and the moment the watch times out. Stored as compact JSON under
// the invoice's payment hash.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lnurl/invoice.h"
#include "platform/base/result.h"
#include "store/db.h"

namespace hg {

struct WatchRecord {
  LNURLPayValuesCustom record;
  Params params;
  int64_t deadlineUnixMs = 0;  // the watch times out at this wall-clock time
};

std::string encodeWatch(const WatchRecord& w);
// Fails with a text naming what did not decode; the invoice is decoded again
// into record.ParsedInvoice.
Result<WatchRecord> decodeWatch(std::string_view text);

}  // namespace hg
