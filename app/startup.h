// Start-up: the ".env" file, the settings, the values derived from them, the
// migration of older stores and the stores themselves, in that order, built
// into the one runtime context (core/runtime.h) and installed once. Failures
// are fatal events (exit status 1).
#pragma once

#include <map>
#include <string>

#include "core/runtime.h"
#include "platform/base/result.h"

namespace hg {

// Everything up to and including opening the store: RocksDB under DB_DIR,
// or PostgreSQL when STORE_URL is set; then installs the runtime. Call once,
// before any thread that reads the runtime starts. Does not return on failure.
void startUp();

// The variables of ".env" in the working directory; a missing, unreadable
// or broken file gives none.
std::map<std::string, std::string> readDotenv();

// The settings and the values derived from them (DOMAIN lower-cased, the
// server's Nostr identity) from an environment, with no store, or the
// settings' error.
Result<Runtime> settingsFromEnvironment(const std::map<std::string, std::string>& env);
// The same, fatal on bad settings like startUp.
Runtime runtimeFromEnvironment(const std::map<std::string, std::string>& env);

// At exit, once no request runs any more: installs the runtime without the
// store of user records, then closes that store.
void closeStore();

}  // namespace hg
