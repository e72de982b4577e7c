// Durable payment watches. A callback stores its watch (zaps/watchrecord.h)
// under the invoice's payment hash before it answers; the watch deletes it
// when it ends (paid, timed out or failed); start-up resumes what is left:
// a watch whose time ran out meanwhile ends with its "Timed out" line and
// publishes nothing, an undecodable one is logged and deleted.
// The watches live in a store of their own, apart from the user records, so
// that listing, migration and record operations never see them.
// Thread safety: any thread; the store is set once at start-up.
#pragma once

#include <string>

#include "platform/base/result.h"
#include "platform/kv/kv.h"
#include "zaps/watchrecord.h"

namespace hg {

// The open watch store, or none (then watches are not stored).
extern kv::Store* watchDb;

// Stores the watch synchronously. No store: nothing to do. No payment hash
// (the invoice did not decode): nothing to resume, nothing stored.
Result<void> storeWatch(const WatchRecord& w);
// Deletes the stored watch; failures are logged.
void forgetWatch(const std::string& paymentHash);
// Starts every stored watch again. Called once at start-up.
void resumeWatches();

}  // namespace hg
