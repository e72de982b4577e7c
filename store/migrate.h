// Carries the records of an older per-domain store (a RocksDB directory
// named as the domain) into the current store. Runs at start-up only,
// before the current store is opened for serving. The older store is opened
// read-only and only when it exists: its files stay byte for byte as they
// were. A path that holds no store (a folder without one, a plain file) is
// no older store: one info line, and the start goes on. A store that cannot
// be opened is a fatal event.
#pragma once

#include <string>

#include "core/runtime.h"
#include "platform/kv/kv.h"

namespace hg {

// Records are stored under getID(name, old, s): start-up passes the settings
// it is building, before any runtime is installed.

// The current store is the RocksDB directory newPath, opened (created when
// absent) and closed here.
void tryMigrate(const std::string& old, const std::string& newPath, const Settings& s);

// The current store is one already open (PostgreSQL), left open.
void tryMigrateInto(const std::string& old, kv::Store& current, const Settings& s);

}  // namespace hg
