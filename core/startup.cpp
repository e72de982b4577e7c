#include "core/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/dotenv.h"
#include "core/settings.h"
#include "lnurl/lnurl.h"
#include "platform/base/text.h"
#include "platform/log/log.h"
#include "store/db.h"
#include "store/recordcache.h"
#include "store/migrate.h"

namespace hg {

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

  const std::string path = storePath(s.DBDirectory, s.SiteName);
  struct stat st;
  bool absent = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (absent || s.ForceMigrate) {
    for (const auto& domain : getDomains(s.Domain)) tryMigrate(domain, path);
  }

  Result<std::unique_ptr<kv::Store>> store = kv::open(path);
  if (!store) log.fatal().err(store.error()).str("path", path).msg("failed to open db.");
  // Open for the life of the process, behind the cache of decoded records.
  // The store is this process's alone (RocksDB's lock), so entries live
  // until a write drops them; a store shared by several instances would set
  // maxAge (revalidate after at most 1 s).
  db = new RecordCache(std::move(*store), RecordCache::Options{});

  initNostrIdentity(s.NostrPrivateKey);
}

}  // namespace hg
