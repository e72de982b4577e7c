// An ordered key-value store: get, synchronous set and delete, atomic
// batches, ordered iteration over a snapshot. Two implementations stand
// behind this interface: RocksDB in a local directory (open, openReadOnly)
// and a PostgreSQL table shared by several server instances
// (platform/kv/postgres.h).
// Failures are Error values: NotFound for an absent key, Conflict for a
// batch whose condition (insert, replace, delIf) failed or a replace whose
// key no longer holds the expected value, OutcomeUnknown for a write whose
// connection broke after it was sent (it may have been applied), Other for
// everything else (the store's own text; never a password).
// Thread safety: a Store may be used from any thread at once; an Iterator by
// one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hg::kv {

class Iterator {
 public:
  virtual ~Iterator() = default;
  // Positions at the first key in byte order.
  virtual void seekToFirst() = 0;
  virtual bool valid() const = 0;
  virtual void next() = 0;
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
  // The iteration's error once valid() turned false, if any.
  virtual Result<void> status() const = 0;
};

// Several writes applied together: all of them or none, durable when
// Store::write returns.
struct Batch {
  struct Op {
    enum class Kind { Set, Insert, Del, Replace, DelIf } kind;
    std::string key;
    std::string value;
    std::string expected;  // Replace, DelIf
    // Whether the op applies only under a condition on the key's value.
    bool conditional() const { return kind == Kind::Insert || kind == Kind::Replace || kind == Kind::DelIf; }
    // Whether the op removes the key (when it applies).
    bool deletes() const { return kind == Kind::Del || kind == Kind::DelIf; }
  };
  std::vector<Op> ops;

  // Sets key to value, replacing any value.
  Batch& set(std::string_view key, std::string_view value);
  // Sets key to value only when key is absent when the batch applies;
  // otherwise the whole batch fails with Error::Kind::Conflict and writes
  // nothing. This is what lets two instances race for one free key.
  Batch& insert(std::string_view key, std::string_view value);
  // Deletes key; an absent key is no failure.
  Batch& del(std::string_view key);
  // Sets key to value only when key holds exactly expected when the batch
  // applies; otherwise the whole batch fails with Conflict.
  Batch& replace(std::string_view key, std::string_view expected, std::string_view value);
  // Deletes key only when it holds exactly expected; otherwise the whole
  // batch fails with Conflict.
  Batch& delIf(std::string_view key, std::string_view expected);
  // Whether any op carries a condition.
  bool conditional() const;
};

class Store {
 public:
  virtual ~Store() = default;
  // The value, or an Error with isNotFound() when the key is absent.
  virtual Result<std::string> get(std::string_view key) = 0;
  // Durable when it returns.
  virtual Result<void> set(std::string_view key, std::string_view value) = 0;
  // Durable when it returns; an absent key succeeds.
  virtual Result<void> del(std::string_view key) = 0;
  // An iterator over a consistent view of the whole store. A store that
  // cannot give one returns an iterator that is not valid and whose
  // status() is the error.
  virtual std::unique_ptr<Iterator> iterate() = 0;
  // Compare-and-set: when key holds exactly expected, replaces it with value
  // (nullopt deletes the key), durably; otherwise (another value, or no key)
  // fails with Error::Kind::Conflict and writes nothing. Of several callers
  // replacing one value at once, exactly one succeeds.
  virtual Result<void> replace(std::string_view key, std::string_view expected,
                               std::optional<std::string_view> value) = 0;
  // Many independent compare-and-sets in one call: for each entry, when its
  // key holds exactly expected, replaces it with value, durably. Returns,
  // in order, whether each one applied; a condition that fails is no error.
  // An Error means the store failed (entries may or may not have applied).
  // RocksDB does one replace() each; PostgreSQL sends one statement per few
  // hundred entries.
  struct Replacement {
    std::string key, expected, value;
  };
  virtual Result<std::vector<bool>> replaceEach(const std::vector<Replacement>& list) = 0;
  // Applies the batch atomically and durably (see Batch).
  virtual Result<void> write(const Batch& batch) = 0;
  // True when other server instances may write this store at the same
  // time, so that anything cached from it can go stale behind this
  // process's back (a PostgreSQL store). False for RocksDB, which one
  // process holds alone.
  virtual bool shared() const { return false; }
};

// Whether the conditions of a batch's ops hold on st now: Conflict when one
// does not, the store's error when a read fails. Atomic only when the
// caller keeps other writers out meanwhile.
Result<void> checkConditions(Store& st, const Batch& batch);

// replaceEach as one st.replace() per entry, each atomic on its own: for a
// store whose list has no cheaper form. A conflict marks its entry false;
// any other failure ends the list.
Result<std::vector<bool>> replaceOneByOne(Store& st, const std::vector<Store::Replacement>& list);

// Opens (creating when absent, missing parent directories included) the
// RocksDB store in directory path. A store already open in another process
// fails with the store's lock error.
Result<std::unique_ptr<Store>> open(const std::string& path);

// Whether path is a directory that holds a RocksDB store (its CURRENT file);
// says nothing of whether the store can be opened.
bool holdsStore(const std::string& path);

// Opens an existing RocksDB store for reading only: nothing is created or
// written (the directory's files stay byte for byte as they were), and a
// path that holds no store fails. set, del and write on it fail.
Result<std::unique_ptr<Store>> openReadOnly(const std::string& path);

// Writes a consistent copy of the RocksDB store in path into the new
// directory into (a RocksDB checkpoint: a store of its own that opens as the
// store stood at one moment). Works while another process has the store
// open and writes to it. Fails when into exists or path holds no store;
// a failed attempt leaves nothing at into.
Result<void> checkpoint(const std::string& path, const std::string& into);

}  // namespace hg::kv
