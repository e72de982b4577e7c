/*
 * Turns the program's arguments into one command and its exit status. An empty list gives no
 * status, which tells main to go on and serve; otherwise the first argument picks the command and
 * the remaining ones are passed on or must be absent. Whatever matches no command falls through to
 * the end, where the arguments are echoed with the usage text and the status is 2.
 */
#include "app/cli.h"

#include <cstdio>

#include "app/backup.h"
#include "app/checkconfig.h"
#include "app/copystore.h"
#include "core/buildinfo.h"

namespace hg {

std::string usageText() {
  return "usage: harrowgap [COMMAND]\n"
         "\n"
         "Without a command, serves with the settings of the environment and of\n"
         "./.env (see .env.example).\n"
         "\n"
         "Commands:\n"
         "  check-config        read the settings as a start would, print each one's\n"
         "                      effective value (secrets masked) and warnings; exit 1\n"
         "                      when a start would fail on them. Opens no store.\n"
         "  backup DIR          write a consistent copy of both RocksDB stores into DIR\n"
         "                      (the server may keep running)\n"
         "  copy-store FROM TO  copy every record from one store to another (a RocksDB\n"
         "                      directory or a postgres:// URL each)\n"
         "  --version           print the version and the commit it was built from\n"
         "  --help, -h          print this text\n";
}

std::optional<int> runCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& cmd = args[0];
  // Needs the check for empty args above: begin() + 1 would be past the end of an empty vector.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Commands without operands match only when nothing follows, so "--version x" ends in the
  // refusal below instead of ignoring the x.
  if ((cmd == "--help" || cmd == "-h" || cmd == "help") && rest.empty()) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (cmd == "--version" && rest.empty()) {
    // Printed by length, so the text needs no terminating null; the precision argument must be an
    // int, hence the casts.
    std::printf("harrowgap %.*s (commit %.*s)\n", static_cast<int>(buildVersion().size()), buildVersion().data(),
                static_cast<int>(buildCommit().size()), buildCommit().data());
    return 0;
  }
  if (cmd == "check-config" && rest.empty()) return checkConfigCommand();
  // Operands are passed on uncounted: copyStoreCommand itself returns 2 unless there are exactly
  // two.
  if (cmd == "copy-store") return copyStoreCommand(rest);
  if (cmd == "backup") return backupCommand(rest);
  std::string shown;
  // Joins with single spaces: {"serve", "now"} is shown as "serve now".
  for (const std::string& a : args) shown += (shown.empty() ? "" : " ") + a;
  std::fprintf(stderr, "harrowgap: unknown arguments: %s\n\n%s", shown.c_str(), usageText().c_str());
  return 2;
}

}  // namespace hg
