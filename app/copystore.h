// "harrowgap copy-store FROM TO": copies every record of one store into
// another, RocksDB directory to PostgreSQL URL or back (or like to like).
// A text starting with postgres:// or postgresql:// is a PostgreSQL store;
// anything else is a RocksDB directory. FROM is only read (a RocksDB FROM
// must exist and is opened read-only, so a running server may hold it); TO
// is created when absent. Records are written in atomic batches with their
// keys unchanged, so running the copy again gives the same TO; keys of TO
// that FROM lacks stay. PIN generations (store/holding.h) are copied with
// the records. Progress: one log line per 10,000 entries and a final count
// of records and of PIN generations. URLs are logged with the password masked.
// Returns the exit status: 0 done, 1 a store failed, 2 bad arguments.
#pragma once

#include <string>
#include <vector>

namespace hg {

int copyStoreCommand(const std::vector<std::string>& args);

}  // namespace hg
