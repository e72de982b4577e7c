// "harrowgap backup DIR": a consistent copy of the RocksDB stores of the
// settings (the user records, the payment watches and the issued invoices)
// into DIR, one
// RocksDB checkpoint each under the store's own directory name, taken
// while the server may keep running and writing. The settings are read as
// a start reads them. DIR is created when absent; a store already copied
// there is not overwritten. With STORE_URL (PostgreSQL) there is nothing of
// this process to copy: the database is backed up with its own tools.
// Returns the exit status: 0 done, 1 a failure (the reason logged), 2 bad
// arguments.
#pragma once

#include <string>
#include <vector>

namespace hg {

int backupCommand(const std::vector<std::string>& args);

}  // namespace hg
