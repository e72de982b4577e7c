// The payment watcher: after a callback's answer, polls the user's LND or
// LNbits backend, or asks a wallet connection (lookup_invoice, and its
// payment notifications in between, whichever tells first), every 100 ms
// (at most 101 polls) and, once paid, stops polling, publishes the zap
// receipt and sends the notification the user chose (both only once the
// watch is claimed and each marked as sent in the watch store, see
// zaps/watchstore.h recordProgress), and ends as paid whether or not
// anything was sent. The paid time is the backend's or wallet's settle time
// where it tells one. A watch is a timer and one asynchronous poll at a
// time, never a thread of its own.
// Failures of a status query end that watch only (its text goes to standard
// output). A paid watch's delivery is a coroutine on the timer threads that
// awaits the relays; its store writes run on the blocking executor.
// Thread safety: watches share nothing writable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lnurl/invoice.h"
#include "store/db.h"
#include "zaps/watchrecord.h"

namespace hg {

// How a watch starts: its countdown (-1: the configured one) and whether it
// is stored (zaps/watchstore.h), so that its end deletes the stored record.
struct WatchStart {
  int countdown = -1;
  bool stored = false;
  uint64_t lease = 0;          // on a shared store: the lease token it runs under
  int64_t deadlineUnixMs = 0;  // a stored watch: its record's deadline
  // A stored watch found paid before (restarted or taken over): it sends
  // at once what was not sent yet, without polling.
  WatchProgress progress{};
};

// Starts the watch and returns at once. Its period and countdown are those
// of rt.watchTiming (core/runtime.h; tests shorten them); its stores, relays
// and key are rt's, which outlives it (an installed runtime is never freed).
void WaitForInvoicePaid(const Runtime& rt, const LNURLPayValuesCustom& record, const Params& params,
                        WatchStart start = {});

// The direct-message texts (amount in millisatoshi, shown in whole sats);
// none when the user's flags ask for no message.
std::optional<std::string> zapNotification(const LNURLPayValuesCustom& record, const Params& params, int64_t msat);
std::optional<std::string> nonZapNotification(const LNURLPayValuesCustom& record, int64_t msat);

// Watches currently running (for tests and benchmarks).
std::size_t activeWatches();

// Waits until no paid watch is delivering (publishing its receipt or
// message) or until `until`, whichever comes first; returns how many still
// are. A stop calls it so that deliveries in flight finish.
std::size_t awaitDeliveries(std::chrono::steady_clock::time_point until);

}  // namespace hg
