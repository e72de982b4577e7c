// Start-up: the ".env" file, the settings, the process-wide values, the
// migration of older stores and the store itself, in that order. Failures
// are fatal events (exit status 1).
#pragma once

#include <map>
#include <string>

namespace hg {

// Everything up to and including opening the store: RocksDB under DB_DIR,
// or PostgreSQL when STORE_URL is set. Does not return on failure.
void startUp();

// Settings and derived values from an environment (no store); for tests.
// Fatal on bad settings like startUp.
void applySettings(const std::map<std::string, std::string>& env);

}  // namespace hg
