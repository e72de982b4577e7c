/*
 * Copies the RocksDB stores of the configured instance into one directory by checkpoint. The
 * settings are resolved first, because they name the stores; a failed step logs its reason and
 * ends the run at once. The record store must exist, while the other two are skipped when absent.
 */
#include "app/backup.h"

#include <filesystem>
#include <map>

#include "app/startup.h"
#include "core/settings.h"
#include "platform/kv/kv.h"
#include "platform/log/log.h"

namespace hg {

int backupCommand(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty()) {
    log.error().msg("usage: harrowgap backup DIR");
    return 2;
  }
  const std::filesystem::path dir = args[0];
  std::map<std::string, std::string> env = processEnvironment();
  // emplace keeps a key that is already there, so the process environment wins over .env.
  for (const auto& [k, v] : readDotenv()) env.emplace(k, v);
  Result<Runtime> rt = settingsFromEnvironment(env);
  if (!rt) {
    log.error().err(rt.error()).msg("couldn't process envconfig.");
    return 1;
  }
  const Settings& s = rt->s;
  // Tested before the directory is created, so this refusal leaves nothing on disk.
  if (!s.StoreURL.empty()) {
    log.error().msg("the store is PostgreSQL (STORE_URL): back it up with pg_dump; backup copies RocksDB stores");
    return 1;
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log.error().str("error", ec.message()).str("path", dir.string()).msg("cannot create the backup directory");
    return 1;
  }
  struct Source {
    std::string path;
    bool required;  // the others are made by the first start that needs them
  };
  const Source sources[] = {{storePath(s.DBDirectory, s.SiteName, LocalStore::Records), true},
                            {storePath(s.DBDirectory, s.SiteName, LocalStore::Watches), false},
                            {storePath(s.DBDirectory, s.SiteName, LocalStore::Invoices), false}};
  for (const Source& src : sources) {
    const std::filesystem::path into = dir / std::filesystem::path(src.path).filename();
    if (!std::filesystem::exists(src.path, ec)) {
      if (src.required) {
        log.error().str("path", src.path).msg("no store to back up");
        return 1;
      }
      log.info().str("path", src.path).msg("no such store yet: skipped");
      continue;
    }
    // The first failure ends the run: copies made earlier in the loop stay in the directory, and
    // the stores after it are not tried.
    if (auto done = kv::checkpoint(src.path, into.string()); !done) {
      log.error().err(done.error()).str("path", src.path).str("into", into.string()).msg("backup failed");
      return 1;
    }
    log.info().str("path", src.path).str("into", into.string()).msg("store copied");
  }
  log.info().str("dir", dir.string()).msg("backup finished");
  return 0;
}

}  // namespace hg
