// Saving a registration: the one way records are written at run time.
// Saves are serialised per key (a lock per key from the read to the write;
// two keys taken in ascending byte order); readers never take a lock.
// Across instances sharing one store, the final write is compare-and-set:
// it applies only while the record and its PIN generation (store/holding.h)
// are still what the save read, and a move deletes the previous record only
// while it is what was read; otherwise nothing is written and the save is
// refused as for a name taken meanwhile. So of two instances claiming one
// free name exactly one wins, and a save that waited on a slow backend
// never overwrites a name deleted and taken afresh meanwhile. The write of a
// save, a move's deletion of the previous key included, is one atomic
// batch; one whose outcome is unknown (store/holding.h) is read back.
// The PIN is that of the name's current generation: a name held before and
// given up gets a PIN no earlier holder had.
// Thread safety: any number of saves may run at once.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/profile.h"
#include "platform/base/result.h"
#include "platform/exec/cancel.h"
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
// Failures: "name already exists! must provide pin", "previous name exists!
// must provide its pin", "couldn't make an invoice with the given data: %w",
// "couldn't delete previous entry: %w" (a move whose write failed: both
// names stay as they were), the store's error; before anything else, a field
// above its size limit or a forward host that is not an http or https URL
// (store/recordcheck.h), or a name beginning with a NUL byte ("name may not
// begin with a NUL byte"). A read of the store that fails other than with
// not-found fails the save with that error.
// The store, the settings and the outside calls are rt's.
Result<SaveResult> SaveName(const Runtime& rt, std::string_view name, std::string_view domain, Params& params,
                            std::string_view providedPin, bool overwrite, std::string_view previousname);
// The same save for an asynchronous handler: the profile and its picture,
// the names' locks and the test invoice are awaited without holding a
// thread; the store's reads and the write run on the blocking executor. params and rt must outlive it; cancel
// (the request's token) ends the outside calls when the client leaves.
boost::asio::awaitable<Result<SaveResult>> SaveNameAsync(const Runtime& rt, std::string name, std::string domain,
                                                         Params& params, std::string providedPin, bool overwrite,
                                                         std::string previousname,
                                                         std::shared_ptr<exec::CancelToken> cancel = {});

// Whether GetName finds the record, read on the blocking executor (a shared
// store's read is network work), for asynchronous handlers.
boost::asio::awaitable<bool> storedName(const Runtime& rt, std::string name, std::string domain,
                                        std::shared_ptr<exec::CancelToken> cancel = {});

// The outside calls SaveName makes (the test invoice, the profile and its
// picture) are those of rt.saveNameHooks (core/runtime.h), where tests
// replace them; an empty one is the real call on rt.

}  // namespace hg
