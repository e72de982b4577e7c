// An embedded ordered key-value store: get, synchronous set and delete,
// ordered iteration. RocksDB is the implementation behind this interface, so
// that another ordered store can take its place.
// Thread safety: a Store may be used from any thread at once; an Iterator by
// one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

class Store {
 public:
  virtual ~Store() = default;
  // The value, or an Error with isNotFound() when the key is absent.
  virtual Result<std::string> get(std::string_view key) = 0;
  // Durable when it returns.
  virtual Result<void> set(std::string_view key, std::string_view value) = 0;
  // Durable when it returns; an absent key succeeds.
  virtual Result<void> del(std::string_view key) = 0;
  // An iterator over a consistent view of the whole store.
  virtual std::unique_ptr<Iterator> iterate() = 0;
};

// Opens (creating when absent, missing parent directories included) the
// store in directory path. A store already
// open in another process fails with the store's lock error.
Result<std::unique_ptr<Store>> open(const std::string& path);

}  // namespace hg::kv
