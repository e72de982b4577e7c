// What a payment watch needs to finish after a restart, and its stored form:
// the issued-invoice record (invoice, comment, zap sender and note, receipt
// draft and its relays), the user's record (backend and notification
// choices) and the moment the watch times out. Stored as compact JSON under
// the invoice's payment hash. On a store shared by several instances the
// record also names the instance that runs the watch and until when its
// lease holds (zaps/watchlease.h); a record of a single instance has neither.
// Once paid, the record also keeps how far the delivery got (WatchProgress).
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lnurl/invoice.h"
#include "platform/base/result.h"
#include "store/db.h"

namespace hg {

// How far a paid watch's delivery got, so that a restart or a takeover
// sends only what was not sent, and sends it as the same event (the receipt
// is the callback's signed draft; the direct message is built once and kept
// here before it first goes out), which relays keep once.
struct WatchProgress {
  bool claimed = false;      // paid: its owner began delivering
  bool receiptSent = false;  // a relay accepted the zap receipt
  bool messageSent = false;  // a relay accepted the direct message
  std::optional<nostr::Event> message;
};

struct WatchRecord {
  LNURLPayValuesCustom record;
  Params params;
  int64_t deadlineUnixMs = 0;  // the watch times out at this wall-clock time
  std::string owner{};         // the instance holding the lease; empty: no lease
  int64_t leaseUntilMs = 0;    // the lease lapses at this wall-clock time
  WatchProgress progress{};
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
