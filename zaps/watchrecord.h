// What a payment watch needs to finish after a restart, and its stored form:
// the issued-invoice record (invoice, comment, zap sender and note, receipt
// draft and its relays), the user's record (backend and notification
// choices) and the moment the watch times out. Stored as compact JSON under
// the invoice's payment hash. On a store shared by several instances the
// record also names the instance that runs the watch and until when its
// lease holds (zaps/watchlease.h); a record of a single instance has neither.
// Thread safety: pure functions.
#pragma once

#include <chrono>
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
  std::string owner{};         // the instance holding the lease; empty: no lease
  int64_t leaseUntilMs = 0;    // the lease lapses at this wall-clock time
  bool claimed = false;        // the owner found it paid and is publishing
};

// Polls left to a watch resumed at nowUnixMs: one per period until the
// deadline, the last one included, at most countdown; -1 when the deadline
// has passed.
int pollsLeft(int64_t deadlineUnixMs, int64_t nowUnixMs, std::chrono::milliseconds period, int countdown);

std::string encodeWatch(const WatchRecord& w);
// Fails with a text naming what did not decode; the invoice is decoded again
// into record.ParsedInvoice.
Result<WatchRecord> decodeWatch(std::string_view text);

}  // namespace hg
