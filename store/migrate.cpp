// Start-up copy of an older per-domain store into the current store.
#include "store/migrate.h"

#include <filesystem>
#include <system_error>

#include "platform/kv/kv.h"
#include "platform/log/log.h"
#include "store/db.h"

namespace hg {

namespace {

// Only a path that is known to be absent skips the domain.
bool absent(const std::string& old) {
  std::error_code ec;
  auto st = std::filesystem::status(old, ec);
  return (ec && ec == std::errc::no_such_file_or_directory) ||
         (!ec && st.type() == std::filesystem::file_type::not_found);
}

// Whether old is an older store to copy: absent paths are skipped silently,
// and a path that holds no store (a folder of another purpose named like
// the domain, the site's web root say, or a plain file) with one info line,
// nothing opened, created or changed.
bool olderStore(const std::string& old) {
  if (absent(old)) return false;
  if (kv::holdsStore(old)) return true;
  log.info().str("db", old).msg(Sprintf("no older store in %s", old));
  return false;
}

void copyRecords(const std::string& old, kv::Store& current, const Settings& s) {
  auto older = kv::openReadOnly(old);
  if (!older) {
    log.fatal().err(older.error()).str("path", old).msg("failed to open db.");
    return;
  }
  std::unique_ptr<kv::Iterator> it = (*older)->iterate();
  for (it->seekToFirst(); it->valid(); it->next()) {
    log.debug().str("key", it->key()).msg("Migrating key");
    auto rec = decodeParams(it->value());
    if (!rec) {
      log.debug().err(rec.error()).msg("Unmarshal error");
      continue;
    }
    rec->Domain = old;
    rec->Pin.clear();
    // Encoding a record cannot fail, so there is no "Marshal error" path.
    std::string value = encodeParams(*rec);
    if (auto r = current.set(getID(rec->Name, old, s), value); !r) log.debug().err(r.error()).msg("Set error");
  }
  // A read failure of the older store ends its iteration; say so rather than
  // pass silently over the records that were not reached.
  if (auto r = it->status(); !r) log.error().err(r.error()).str("db", old).msg("Migration read error");
  it.reset();
  older->reset();
}

}  // namespace

void tryMigrate(const std::string& old, const std::string& newPath, const Settings& s) {
  if (!olderStore(old)) return;
  log.info().str("db", old).msg("Migrating db");
  auto current = kv::open(newPath);
  if (!current) {
    log.fatal().err(current.error()).str("path", newPath).msg("failed to open db.");
    return;
  }
  copyRecords(old, **current, s);
  current->reset();
}

void tryMigrateInto(const std::string& old, kv::Store& current, const Settings& s) {
  if (!olderStore(old)) return;
  log.info().str("db", old).msg("Migrating db");
  copyRecords(old, current, s);
}

}  // namespace hg
