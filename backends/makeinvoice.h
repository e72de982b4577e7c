// Invoice creation on the user's own backend: the only place invoices are made.
// MakeInvoice (capital M) is this backend call, given the description
// already; makeInvoice (lnurl/invoice.h) is the pay flow's step that builds
// the description from the record and calls it.
// Thread safety: any number of calls at once; each has its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backends/backend.h"
#include "platform/base/result.h"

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
// Blocks until the backend answers or its time-out passes.
Result<std::string> MakeInvoice(const LNParams& params);

}  // namespace hg
