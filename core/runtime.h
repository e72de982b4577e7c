// The runtime context: the settings, the values start-up derives from them
// (the server's Nostr identity), the open stores, the watcher and publishing
// timing, and the seams of SaveName. Start-up builds one and installs it
// (installRuntime) before any thread starts; afterwards it is only read,
// through runtime(), by the entry points (request handlers, start-up),
// which pass it, or the part of it needed, to what they call. Tests replace
// it for a scope (ScopedRuntime).
// Thread safety: runtime() is one atomic acquire load and may be called from
// any thread at any time. An installed Runtime is never changed and never
// destroyed, so a reference to it stays valid until the process ends: a
// thread still running from an earlier test keeps the values it read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/base/result.h"
#include "platform/kv/kv.h"

namespace hg {

struct Params;
struct ProfileMetadata;
class RecordCache;
class WatchLeases;

// Tick period and countdown of payment watches (countdown + 1 polls at most).
struct WatchTiming {
  std::chrono::milliseconds period{100};
  int countdown = 100;
};

// Timing of the relay tasks of one publication.
struct PublishTiming {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds publishTimeout{5000};
  std::chrono::milliseconds firstPause{1000};
};

// Per relay of a profile look-up (nostr/profile.h): connecting, subscribing
// and collecting share this deadline.
inline constexpr std::chrono::seconds kProfileRelayDeadline{3};

// The outside calls SaveName makes (store/savename.h); an empty one is the
// real function: makeInvoiceAsync run to its end, GetNostrProfileMetaData,
// addImageToProfile.
struct SaveNameHooks {
  std::function<Result<std::string>(const Params&, int64_t, const std::optional<std::string>&, const std::string&)>
      makeInvoice;
  std::function<Result<ProfileMetadata>(const std::string&, std::size_t)> getProfile;
  std::function<Result<void>(Params&, const std::string&)> addImage;
};

struct Runtime {
  Settings s;
  // The served domains, s.Domain split in order (getDomains). Derived by
  // every install (installRuntime, ScopedRuntime), so it always matches s.
  std::vector<std::string> domains;

  // The server's Nostr identity, derived from NOSTR_PRIVATE_KEY
  // (initNostrIdentity, lnurl/lnurl.h).
  bool allowNostr = false;
  std::string nostrPrivkeyHex;
  std::string nostrPubkey;  // empty when the key yields none

  // The user records, or none.
  kv::Store* db = nullptr;
  // The record cache (store/recordcache.h) when db is one, else none: the
  // read paths ask it for decoded records, summaries and ready answers.
  // Set together with db (both name the cache); whoever replaces db with
  // another store clears it.
  RecordCache* records = nullptr;
  // The unfinished payment watches (zaps/watchstore.h), or none; with a
  // store shared by several instances, their leases too.
  kv::Store* watchDb = nullptr;
  WatchLeases* watchLeases = nullptr;
  // The issued invoices that verify answers for (lnurl/verify.h), or none,
  // and how long a backend's answer stands for further verifies of the
  // same invoice (tests: zero).
  kv::Store* invoiceDb = nullptr;
  std::chrono::milliseconds verifyAnswerCached{2000};

  // The relay that indexes profiles, asked before s.Relays, and each
  // relay's deadline in a profile look-up.
  std::string profileIndexRelay = "wss://purplepag.es";
  std::chrono::milliseconds profileRelayDeadline{kProfileRelayDeadline};

  // Apply to watches and publications started afterwards.
  WatchTiming watchTiming;
  PublishTiming publishTiming;

  SaveNameHooks saveNameHooks;
};

namespace detail {
extern std::atomic<const Runtime*> currentRuntime;
const Runtime& initialRuntime();
}  // namespace detail

// The runtime installed last; before any, a default Runtime (no store, no
// relays, no identity).
inline const Runtime& runtime() {
  const Runtime* r = detail::currentRuntime.load(std::memory_order_acquire);
  return r ? *r : detail::initialRuntime();
}

// Start-up: makes rt the runtime for the rest of the process.
void installRuntime(Runtime rt);

// Tests: installs a copy of the current runtime, changed by edit, for the
// life of this object, and then puts back exactly the runtime it replaced.
// Scopes nest (the last one made ends first), all on one thread.
class ScopedRuntime {
 public:
  explicit ScopedRuntime(const std::function<void(Runtime&)>& edit = {});
  ~ScopedRuntime();
  ScopedRuntime(const ScopedRuntime&) = delete;
  ScopedRuntime& operator=(const ScopedRuntime&) = delete;

  // Installs a further changed copy of the current runtime; the end of the
  // scope still restores what the constructor replaced.
  void edit(const std::function<void(Runtime&)>& change);
  void editSettings(const std::function<void(Settings&)>& change);

 private:
  const Runtime* replaced_;
};

}  // namespace hg
