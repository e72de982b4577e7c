// The payment watcher: after a callback's answer, polls the user's LND or
// LNbits backend every 100 ms (at most 101 polls) and, once paid, publishes
// the zap receipt and sends the notification the user chose. A watch is a
// timer and one asynchronous poll at a time, never a thread of its own.
// Thread safety: watches share nothing writable.
#pragma once

#include "lnurl/invoice.h"
#include "store/db.h"

namespace hg {

// Starts the watch and returns at once.
void WaitForInvoicePaid(const LNURLPayValuesCustom& record, const Params& params);

}  // namespace hg
