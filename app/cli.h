// The command line. No argument serves; "--help", "--version",
// "check-config", "backup DIR" and "copy-store FROM TO" run and end the
// process; anything else is refused with the usage text on standard error
// and exit status 2, before any setting is read or any store opened.
// Thread safety: call from main before any thread starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hg {

// The usage text ("--help").
std::string usageText();

// Runs the command that args (the arguments after the program name) name
// and returns its exit status, or nothing when the server is to start.
std::optional<int> runCommandLine(const std::vector<std::string>& args);

}  // namespace hg
