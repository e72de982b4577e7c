#include "app/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/checkconfig.h"
#include "core/dotenv.h"
#include "core/metered_store.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "lnurl/lnurl.h"
#include "nostr/nostr.h"
#include "platform/base/text.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/kv/pgchanges.h"
#include "platform/kv/pgurl.h"
#include "platform/kv/postgres.h"
#include "platform/log/log.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/readyanswers.h"
#include "store/recordcache.h"
#include "store/summary.h"
#include "zaps/watchlease.h"
#include "zaps/watchstore.h"

namespace hg {

namespace {

// RocksDB under DB_DIR: the older per-domain stores are carried over when
// the store's directory does not exist yet (or FORCE_MIGRATE).
std::unique_ptr<kv::Store> openLocalStore(const Settings& s) {
  const std::string path = storePath(s.DBDirectory, s.SiteName, LocalStore::Records);
  struct stat st;
  bool absent = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (absent || s.ForceMigrate) {
    for (const auto& domain : getDomains(s.Domain)) tryMigrate(domain, path, s);
  }
  Result<std::unique_ptr<kv::Store>> store = kv::open(path);
  if (!store) log.fatal().err(store.error()).str("path", path).msg("failed to open db.");
  return std::move(*store);
}

// PostgreSQL at STORE_URL: the older per-domain RocksDB stores are carried
// over when this start created the table (or FORCE_MIGRATE). The URL is
// logged only with its password masked; one that is not a postgres URL is
// not logged at all.
std::unique_ptr<kv::Store> openSharedStore(const Settings& s) {
  if (auto ok = kv::checkStoreURL(s.StoreURL); !ok) log.fatal().err(ok.error()).msg("failed to open db.");
  const std::string shown = kv::redactURL(s.StoreURL);
  auto pg = kv::openPostgres(s.StoreURL, {.announceChanges = true});
  if (!pg) log.fatal().err(pg.error()).str("path", shown).msg("failed to open db.");
  if (pg->created || s.ForceMigrate) {
    for (const auto& domain : getDomains(s.Domain)) tryMigrateInto(domain, *pg->store, s);
  }
  log.debug().str("path", shown).msg("store is PostgreSQL");
  return std::move(pg->store);
}

// What the preload keeps ready for a stored record: the answers the first
// stage and NIP-05 would give for its stored name and domain on rt.
std::string buildReadyAnswer(const Runtime& rt, ReadyAnswers::Kind kind, const Params& stored) {
  switch (kind) {
    case ReadyAnswers::Kind::FirstStage:
      return stored.Kind == "forward" ? std::string() : firstStageAnswer(rt, stored, stored.Name, stored.Domain);
    case ReadyAnswers::Kind::Nip05:
      return rt.s.Nip05 ? nip05Answer(stored.Name, summarize(stored), rt.s).value_or(std::string()) : std::string();
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> readDotenv() {
  std::map<std::string, std::string> fromFile;
  loadDotenv(".env", fromFile);
  return fromFile;
}

Result<Runtime> settingsFromEnvironment(const std::map<std::string, std::string>& env) {
  Result<Settings> loaded = loadSettings(env);
  if (!loaded) return fail(loaded.error());
  Runtime rt;
  rt.s = std::move(*loaded);
  rt.s.Domain = text::toLower(rt.s.Domain);
  rt.watchTiming = {std::chrono::milliseconds(rt.s.WatchPollMs), static_cast<int>(rt.s.WatchPolls)};
  initNostrIdentity(rt, rt.s.NostrPrivateKey);
  return rt;
}

Runtime runtimeFromEnvironment(const std::map<std::string, std::string>& env) {
  Result<Runtime> rt = settingsFromEnvironment(env);
  if (!rt) log.fatal().err(rt.error()).msg("couldn't process envconfig.");
  return std::move(*rt);
}

void startUp() {
  // Variables of ".env" fill only what the environment leaves unset.
  const std::map<std::string, std::string> processEnv = processEnvironment();
  const std::map<std::string, std::string> fromFile = readDotenv();
  for (const auto& [k, v] : fromFile)
    if (!std::getenv(k.c_str())) ::setenv(k.c_str(), v.c_str(), 0);

  Runtime rt = runtimeFromEnvironment(processEnvironment());
  const Settings& s = rt.s;
  log.configure(logOptions(s));
  for (const std::string& warning : settingWarnings(rt, processEnv, fromFile)) log.info().msg(warning);

  // Open until the process stops, behind the cache of decoded records. A
  // RocksDB store is this process's alone (its lock), so entries live until a
  // write drops them; a store shared by several instances announces every
  // change to each of them, and while those notices do not flow entries are
  // revalidated after at most 1 s.
  auto store = meteredStore(s.StoreURL.empty() ? openLocalStore(s) : openSharedStore(s));
  RecordCache::Options cache;
  if (store->shared()) {
    cache.maxAge = std::chrono::seconds(1);
    cache.announced = true;
  }
  cache.preload = true;  // what the hot paths answer from, for every user (local store only)
  // The answers are built by the handlers' own builders on the installed
  // runtime (the one holding this cache): the preload starts once it is.
  cache.preloadAtOnce = false;
  cache.buildAnswer = [](ReadyAnswers::Kind kind, const Params& stored) {
    return buildReadyAnswer(runtime(), kind, stored);
  };
  auto* records = new RecordCache(std::move(store), cache);
  rt.db = records;
  rt.records = records;
  if (cache.announced) {
    // Listening before the preload's snapshot: a change after it is announced.
    auto listener =
        std::make_unique<kv::ChangeListener>(s.StoreURL, records->changeEvents(), kv::ChangeListenerOptions{});
    if (!records->listen(std::move(listener), std::chrono::seconds(5)))
      log.error().msg("store change notices do not arrive yet: records are read again after 1 s until they do");
  }

  // Unfinished payment watches. With PostgreSQL, a table of their own that
  // every instance shares, leased watch by watch; otherwise a RocksDB store
  // of this instance under DB_DIR.
  if (!s.StoreURL.empty()) {
    auto watches = kv::openPostgres(s.StoreURL, {.poolSize = 8, .table = "harrowgap_watches"});
    if (!watches) log.fatal().err(watches.error()).str("path", kv::redactURL(s.StoreURL)).msg("failed to open db.");
    const std::string instance = codec::hexEncode(crypto::randomBytes(8));
    rt.watchDb = watches->store.release();
    const LeaseTiming leases{std::chrono::milliseconds(s.WatchLeaseMs), std::chrono::milliseconds(s.WatchRenewMs),
                             std::chrono::milliseconds(s.WatchScanMs), rt.watchTiming};
    rt.watchLeases = shareWatches(*rt.watchDb, instance, leases);
    log.debug().str("instance", instance).msg("payment watches are shared");
  } else {
    const std::string watchPath = storePath(s.DBDirectory, s.SiteName, LocalStore::Watches);
    Result<std::unique_ptr<kv::Store>> watches = kv::open(watchPath);
    if (!watches) log.fatal().err(watches.error()).str("path", watchPath).msg("failed to open db.");
    rt.watchDb = watches->release();
  }

  // Issued invoices, for their verify answers: a table every instance
  // shares, or a RocksDB store under DB_DIR.
  if (!s.StoreURL.empty()) {
    auto invoices = kv::openPostgres(s.StoreURL, {.poolSize = 4, .table = "harrowgap_invoices"});
    if (!invoices) log.fatal().err(invoices.error()).str("path", kv::redactURL(s.StoreURL)).msg("failed to open db.");
    rt.invoiceDb = invoices->store.release();
  } else {
    const std::string invoicePath = storePath(s.DBDirectory, s.SiteName, LocalStore::Invoices);
    Result<std::unique_ptr<kv::Store>> invoices = kv::open(invoicePath);
    if (!invoices) log.fatal().err(invoices.error()).str("path", invoicePath).msg("failed to open db.");
    rt.invoiceDb = invoices->release();
  }

  installRuntime(std::move(rt));
  records->startPreload();
}

void closeStore() {
  kv::Store* const store = runtime().db;
  if (!store) return;
  Runtime closed = runtime();
  closed.db = nullptr;
  closed.records = nullptr;
  installRuntime(std::move(closed));
  delete store;
}

}  // namespace hg
