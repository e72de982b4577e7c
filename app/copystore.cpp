/*
 * Copies one key-value store into another by walking the source's iterator and collecting entries
 * into batches, each written with one call. Both ends are opened through the same helper, which
 * picks PostgreSQL or RocksDB from the text. A failure at any point is logged and ends the command
 * with status 1, leaving the batches already written in the target.
 */
#include "app/copystore.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/kv/kv.h"
#include "platform/kv/pgurl.h"
#include "platform/kv/postgres.h"
#include "platform/log/log.h"
#include "store/holding.h"

namespace hg {
namespace {

// kProgressEvery must stay a multiple of kBatch: progress is logged when the running total divides
// evenly, here after every tenth full batch. With batches of 3000 the first line would come only
// at 30000.
constexpr std::size_t kBatch = 1000;
constexpr std::uint64_t kProgressEvery = 10000;

// Any URL is shown with its password masked, a directory as it is.
std::string shown(const std::string& where) {
  return where.find("://") != std::string::npos ? kv::redactURL(where) : where;
}

Result<std::unique_ptr<kv::Store>> openStore(const std::string& where, bool forReading) {
  // Tested before the general "://" check, which would refuse PostgreSQL URLs too.
  if (kv::isPostgresURL(where)) {
    auto pg = kv::openPostgres(where, {.poolSize = 2});
    if (!pg) return fail(pg.error());
    return std::move(pg->store);
  }
  if (where.find("://") != std::string::npos) {
    // Names what is accepted without repeating the text, which may hold a password.
    return fail("not a store: only postgres:// and postgresql:// URLs or RocksDB directories");
  }
  return forReading ? kv::openReadOnly(where) : kv::open(where);
}

}  // namespace

int copyStoreCommand(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    log.error().msg("usage: harrowgap copy-store FROM TO (each a RocksDB directory or a postgres:// URL)");
    return 2;
  }
  const std::string& from = args[0];
  const std::string& to = args[1];
  auto src = openStore(from, true);
  if (!src) {
    log.error().err(src.error()).str("path", shown(from)).msg("failed to open db.");
    return 1;
  }
  // Opened only once FROM is open, so a mistyped FROM does not create an empty TO.
  auto dst = openStore(to, false);
  if (!dst) {
    log.error().err(dst.error()).str("path", shown(to)).msg("failed to open db.");
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  std::uint64_t copied = 0;
  kv::Batch batch;
  // Writes the collected entries and empties the batch. False means the failure is already logged
  // and the caller only has to return 1.
  auto flush = [&]() -> bool {
    // Nothing is left for the last call when FROM is empty or its size is a multiple of kBatch.
    if (batch.ops.empty()) return true;
    if (auto r = (*dst)->write(batch); !r) {
      log.error().err(r.error()).str("path", shown(to)).num("records", static_cast<long long>(copied)).msg("copy failed");
      return false;
    }
    // Counted after the write and before the clear, so the number logged on failure covers written
    // entries only.
    copied += batch.ops.size();
    batch.ops.clear();
    if (copied % kProgressEvery == 0) log.info().num("records", static_cast<long long>(copied)).msg("copying");
    return true;
  };
  // PIN generations (store/holding.h) go along with the records, so that a
  // name given up stays so in TO; the final line counts them apart.
  std::uint64_t generations = 0;
  std::unique_ptr<kv::Iterator> it = (*src)->iterate();
  for (it->seekToFirst(); it->valid(); it->next()) {
    if (isHoldingKey(it->key())) ++generations;
    batch.set(it->key(), it->value());
    if (batch.ops.size() == kBatch && !flush()) return 1;
  }
  // The loop also ends when reading fails, so the status tells a complete walk from a broken one.
  // It is checked before the last, partial batch is written.
  if (auto r = it->status(); !r) {
    log.error().err(r.error()).str("path", shown(from)).num("records", static_cast<long long>(copied)).msg("copy failed");
    return 1;
  }
  // Writes the remainder: of 2500 entries, 2000 went in the loop and 500 go here. Only after this
  // does copied include every entry counted in generations, which the subtraction below relies on.
  if (!flush()) return 1;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log.info()
      .num("records", static_cast<long long>(copied - generations))
      .num("pin_generations", static_cast<long long>(generations))
      .num("per_second", secs > 0 ? static_cast<long long>(copied / secs) : 0)
      .str("from", shown(from))
      .str("to", shown(to))
      .msg("copy finished");
  return 0;
}

}  // namespace hg
