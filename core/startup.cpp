#include "core/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/dotenv.h"
#include "core/settings.h"
#include "lnurl/lnurl.h"
#include "platform/base/text.h"
#include "platform/kv/pgurl.h"
#include "platform/kv/postgres.h"
#include "platform/log/log.h"
#include "store/db.h"
#include "store/migrate.h"

namespace hg {

namespace {

// RocksDB under DB_DIR: the older per-domain stores are carried over when
// the store's directory does not exist yet (or FORCE_MIGRATE).
kv::Store* openLocalStore() {
  const std::string path = storePath(s.DBDirectory, s.SiteName);
  struct stat st;
  bool absent = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (absent || s.ForceMigrate) {
    for (const auto& domain : getDomains(s.Domain)) tryMigrate(domain, path);
  }
  Result<std::unique_ptr<kv::Store>> store = kv::open(path);
  if (!store) log.fatal().err(store.error()).str("path", path).msg("failed to open db.");
  return store->release();
}

// PostgreSQL at STORE_URL: the older per-domain RocksDB stores are carried
// over when this start created the table (or FORCE_MIGRATE). The URL is
// logged only with its password masked; one that is not a postgres URL is
// not logged at all.
kv::Store* openSharedStore() {
  if (auto ok = kv::checkStoreURL(s.StoreURL); !ok) log.fatal().err(ok.error()).msg("failed to open db.");
  const std::string shown = kv::redactURL(s.StoreURL);
  auto pg = kv::openPostgres(s.StoreURL);
  if (!pg) log.fatal().err(pg.error()).str("path", shown).msg("failed to open db.");
  if (pg->created || s.ForceMigrate) {
    for (const auto& domain : getDomains(s.Domain)) tryMigrateInto(domain, *pg->store);
  }
  log.debug().str("path", shown).msg("store is PostgreSQL");
  return pg->store.release();
}

}  // namespace

void applySettings(const std::map<std::string, std::string>& env) {
  Result<Settings> loaded = loadSettings(env);
  if (!loaded) log.fatal().err(loaded.error()).msg("couldn't process envconfig.");
  s = std::move(*loaded);
  Relays = relayList(s.Relays);
  s.Domain = text::toLower(s.Domain);
  if (!s.TorProxyURL.empty()) TorProxyURL = s.TorProxyURL;
}

void startUp() {
  // Variables of ".env" fill only what the environment leaves unset.
  std::map<std::string, std::string> fromFile;
  loadDotenv(".env", fromFile);
  for (const auto& [k, v] : fromFile)
    if (!std::getenv(k.c_str())) ::setenv(k.c_str(), v.c_str(), 0);

  applySettings(processEnvironment());

  db = s.StoreURL.empty() ? openLocalStore() : openSharedStore();  // open for the life of the process

  initNostrIdentity(s.NostrPrivateKey);
}

}  // namespace hg
