// The ".env" loader: one assignment per line (NAME=value, optionally
// "export NAME=value"), "#" comment lines, single- or double-quoted values
// (double quotes understand \n \t \" \\), "#" after blanks in an unquoted
// value starts a comment. A file that does not parse sets nothing; names
// already in the environment keep their values.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace hg {

Result<std::map<std::string, std::string>> parseDotenv(std::string_view text);

// Loads path into env (names already present are kept). A missing or
// unreadable file, or one that does not parse, changes nothing.
void loadDotenv(const std::string& path, std::map<std::string, std::string>& env);

}  // namespace hg
