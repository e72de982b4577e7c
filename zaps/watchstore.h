// Durable payment watches. A callback stores its watch (zaps/watchrecord.h)
// under the invoice's payment hash before it answers; the watch deletes it
// when it ends (paid, timed out or failed); start-up resumes what is left:
// a watch whose time ran out meanwhile ends with its "Timed out" line and
// publishes nothing, an undecodable one is logged and deleted.
// On a store shared by several instances (PostgreSQL), the watches are
// leased (zaps/watchlease.h): each runs on the one instance that holds it,
// and start-up takes over what no live instance renews instead of resuming
// everything.
// The watches live in a store of their own, apart from the user records, so
// that listing, migration and record operations never see them.
// The watch store and its leases are those of the runtime passed (rt.watchDb,
// rt.watchLeases; core/runtime.h).
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime.h"
#include "platform/base/result.h"
#include "platform/kv/kv.h"
#include "zaps/watchrecord.h"

namespace hg {

struct LeaseTiming;

// Without a watch store, watches are not stored.

// The leases of the watches on st, a store shared by several instances,
// under this instance's id, with that timing (zaps/watchlease.h); start-up
// installs st and them in the runtime before resumeWatches. Never freed
// (watches may run until the process ends).
WatchLeases* shareWatches(kv::Store& st, const std::string& instance, const LeaseTiming& timing);

// Whether this instance runs the watch: always, unless the store is shared
// and the lease went to another instance or ran out. Never blocks.
// lease: the token the watch was started with (WatchStart::lease).
bool watchHeld(const Runtime& rt, const std::string& paymentHash, uint64_t lease);
// Before a paid watch's receipt or direct message goes out, and after each
// of them: writes w (its progress) to the store, so that a restart or a
// takeover sends only what was not sent. True when this instance may go on
// sending (a shared store: its lease confirmed by a conditional write; a
// single store: the write succeeded). Blocks on the store: the blocking
// executor only.
bool recordProgress(const Runtime& rt, const WatchRecord& w, uint64_t lease);

// Stores the watch synchronously. No store: nothing to do. No payment hash
// (the invoice did not decode): nothing to resume, nothing stored.
Result<void> storeWatch(const Runtime& rt, const WatchRecord& w);
// Deletes the stored watch (a shared store: the one held under lease, see
// watchHeld); failures are logged.
void forgetWatch(const Runtime& rt, const std::string& paymentHash, uint64_t lease = 0);
// Starts every stored watch again (a shared store: starts the lease
// renewals and the takeover scans). A watch found paid before finishes its
// delivery even when its deadline has passed. Called once at start-up.
void resumeWatches(const Runtime& rt);

}  // namespace hg
