// "harrowgap check-config" and the warnings about settings that start-up
// logs too. The settings are read as a start reads them (the environment,
// then ".env" for what it leaves unset); nothing is opened or written.
// Thread safety: call from the main thread before anything else runs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/runtime.h"

namespace hg {

// What is likely wrong with settings that load: a SECRET shorter than 32
// bytes, a name in the environment or in ".env" that is close to a setting's
// name but is none, notifications offered without a usable server key. env
// is the process's own environment, fromFile the variables of ".env".
std::vector<std::string> settingWarnings(const Runtime& rt, const std::map<std::string, std::string>& env,
                                         const std::map<std::string, std::string>& fromFile);

// Prints every setting's effective value (secrets masked) and the warnings
// to standard output. Exit status: 0 when a start would get past the
// settings, 1 when it would not (the reason on standard error).
int checkConfigCommand();

}  // namespace hg
