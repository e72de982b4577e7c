// Invoice creation on the user's own backend: the only place invoices are made.
// MakeInvoice (capital M) is this backend call, given the description
// already; makeInvoiceAsync (lnurl/invoice.h) is the pay flow's step that builds
// the description from the record and calls it.
// MakeInvoiceAsync is the call itself, a coroutine that waits on the backend
// holding no thread (libcurl's engine, the Commando loop); MakeInvoice runs
// it to its end on the calling thread, for callers that may block.
// Thread safety: any number of calls at once; each has its own connection.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backends/backend.h"
#include "platform/base/result.h"
#include "platform/exec/cancel.h"

namespace hg {

struct LNParams {
  std::optional<BackendParams> Backend;
  int64_t Msatoshi = 0;
  std::string Description;
  bool UseDescriptionHash = false;
  std::string Label;
};

// The BOLT11 text the backend returned (possibly empty), or the failure:
// "missing backend params", transport errors, "call to lnd failed (%d): %s",
// "call to lnbits failed (%d): %s", and the texts of the other backends.
// When cancel fires (the client went away) the wait ends with
// "request canceled: the client went away". The transport follows s
// (newBackendClient), which outlives the call, as params do (the caller
// awaits it at once).
using Cancel = std::shared_ptr<exec::CancelToken>;
using InvoiceTask = boost::asio::awaitable<Result<std::string>>;
InvoiceTask MakeInvoiceAsync(const LNParams& params, const Settings& s, Cancel cancel);
// The same, blocking until the backend answers or its time-out passes; the
// thread's current token cancels it.
Result<std::string> MakeInvoice(const LNParams& params, const Settings& s);

}  // namespace hg
