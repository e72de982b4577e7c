// Carries the records of an older per-domain store (a directory named as the
// domain) into the current store. Runs at start-up only, before the current
// store is opened for serving; opens and closes its own handles. A store that
// cannot be opened is a fatal event.
#pragma once

#include <string>

namespace hg {

void tryMigrate(const std::string& old, const std::string& newPath);

}  // namespace hg
