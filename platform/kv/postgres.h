// The kv::Store interface on a PostgreSQL database (or one that speaks its
// protocol and SQL), through libpq, so that several server instances share
// one store.
//  - One table, harrowgap_kv unless PostgresOptions::table names another
//    (k bytea primary key, v bytea), created when absent; keys order by
//    bytes. Keys and values travel only as binary
//    parameters, never inside SQL text.
//  - set, del and write are committed before they return; write is one
//    transaction; Batch::insert is INSERT .. ON CONFLICT DO NOTHING, so two
//    instances inserting one key at once: one commits, the other gets
//    Conflict. replace, and Batch::replace and delIf inside a transaction,
//    are one conditional UPDATE (or DELETE) ... WHERE k AND v, whose row
//    lock holds the condition until COMMIT. No advisory locks.
//  - A COMMIT (or a lone conditional statement) whose connection broke once
//    it was sent is OutcomeUnknown: it may have been applied.
//  - With announceChanges, every committed row change is announced on a
//    channel (platform/kv/pgchanges.h), by a trigger created at open.
//  - iterate() reads one REPEATABLE READ transaction page by page, a
//    consistent snapshot; the iterator holds one connection until destroyed.
//  - A pool of at most poolSize connections, opened when needed. A
//    connection that the server closed (a restart) is replaced before use;
//    an operation that can be repeated safely is retried once on a fresh
//    connection when its connection broke. Later failures are the
//    operation's Error; the store stays usable and recovers by itself.
// Errors never contain the URL's password.
// Thread safety: as kv::Store.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/kv/kv.h"

namespace hg::kv {

struct PostgresOptions {
  std::size_t poolSize = 0;  // 0: defaultPoolSize()
  // How long an operation waits for a free connection of a full pool.
  std::chrono::milliseconds acquireTimeout{10000};
  // The table: a constant of the program (lower-case letters, digits, "_"),
  // never outside input; another name fails the open.
  std::string table = "harrowgap_kv";
  // Create (or renew) the trigger that announces every row change.
  bool announceChanges = false;
};

// The connections an instance needs at most: one per io thread (which read
// the store inline) plus a share for work on the blocking executor.
std::size_t defaultPoolSize();

struct PostgresStore {
  std::unique_ptr<Store> store;
  bool created = false;  // the table was absent and this open created it
};

// Connects once (a failure here is the error: unreachable server, refused
// login, bad URL) and creates the table when it is absent.
Result<PostgresStore> openPostgres(const std::string& url, const PostgresOptions& opts = {});

}  // namespace hg::kv
