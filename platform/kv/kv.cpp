// RocksDB behind the kv::Store interface. Writes are synchronous (WAL synced
// before they return); reads pin the value and copy it out before the
// PinnableSlice is released; iterators read from a snapshot that is released
// together with the iterator. Opening creates the directory and any missing
// parents, since RocksDB itself creates only the last path element; the
// read-only open creates nothing.
#include "platform/kv/kv.h"

#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/checkpoint.h>
#include <rocksdb/write_batch.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace hg::kv {

Batch& Batch::set(std::string_view key, std::string_view value) {
  ops.push_back({Op::Kind::Set, std::string(key), std::string(value), {}});
  return *this;
}
Batch& Batch::insert(std::string_view key, std::string_view value) {
  ops.push_back({Op::Kind::Insert, std::string(key), std::string(value), {}});
  return *this;
}
Batch& Batch::del(std::string_view key) {
  ops.push_back({Op::Kind::Del, std::string(key), {}, {}});
  return *this;
}
Batch& Batch::replace(std::string_view key, std::string_view expected, std::string_view value) {
  ops.push_back({Op::Kind::Replace, std::string(key), std::string(value), std::string(expected)});
  return *this;
}
Batch& Batch::delIf(std::string_view key, std::string_view expected) {
  ops.push_back({Op::Kind::DelIf, std::string(key), {}, std::string(expected)});
  return *this;
}
bool Batch::conditional() const {
  for (const Op& op : ops)
    if (op.conditional()) return true;
  return false;
}

namespace {

rocksdb::Slice slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

Error toError(const rocksdb::Status& st) {
  Error e;
  e.kind = st.IsNotFound() ? Error::Kind::NotFound : st.IsTimedOut() ? Error::Kind::Timeout : Error::Kind::Other;
  // RocksDB writes an absent key as "NotFound: "; callers show this text.
  e.text = st.IsNotFound() ? "not found" : st.ToString();
  return e;
}

class RocksIterator final : public Iterator {
 public:
  RocksIterator(rocksdb::DB* db) : db_(db), snap_(db->GetSnapshot()) {
    rocksdb::ReadOptions ro;
    ro.snapshot = snap_;
    // A walk over the whole store (preload, copy, listing) reads ahead in
    // large steps.
    ro.readahead_size = std::size_t{2} << 20;
    it_.reset(db_->NewIterator(ro));
  }
  ~RocksIterator() override {
    it_.reset();  // the iterator must go before its snapshot
    db_->ReleaseSnapshot(snap_);
  }
  void seekToFirst() override { it_->SeekToFirst(); }
  bool valid() const override { return it_->Valid(); }
  void next() override { it_->Next(); }
  std::string_view key() const override {
    rocksdb::Slice k = it_->key();
    return {k.data(), k.size()};
  }
  std::string_view value() const override {
    rocksdb::Slice v = it_->value();
    return {v.data(), v.size()};
  }
  Result<void> status() const override {
    rocksdb::Status st = it_->status();
    if (!st.ok()) return fail(toError(st));
    return {};
  }

 private:
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snap_;
  std::unique_ptr<rocksdb::Iterator> it_;
};

class RocksStore final : public Store {
 public:
  RocksStore(rocksdb::DB* db, bool readOnly) : db_(db), readOnly_(readOnly) {}
  ~RocksStore() override {
    if (db_) {
      (void)db_->Close();
      delete db_;
    }
  }

  Result<std::string> get(std::string_view key) override {
    rocksdb::PinnableSlice v;
    rocksdb::Status st = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), slice(key), &v);
    if (!st.ok()) return fail(toError(st));
    std::string out(v.data(), v.size());
    v.Reset();
    return out;
  }

  Result<void> set(std::string_view key, std::string_view value) override {
    if (readOnly_) return fail(readOnlyError());
    std::shared_lock lk(writeMu_);
    rocksdb::Status st = db_->Put(syncWrite(), slice(key), slice(value));
    if (!st.ok()) return fail(toError(st));
    return {};
  }

  Result<void> del(std::string_view key) override {
    if (readOnly_) return fail(readOnlyError());
    std::shared_lock lk(writeMu_);
    rocksdb::Status st = db_->Delete(syncWrite(), slice(key));
    if (!st.ok()) return fail(toError(st));
    return {};
  }

  // One WriteBatch, synced: RocksDB applies it whole or not at all, also
  // across a crash. Conditions are checked under the exclusive side of
  // writeMu_, so no other write of this process lands between the check and
  // the batch (another process cannot open the store).
  Result<void> write(const Batch& batch) override {
    if (readOnly_) return fail(readOnlyError());
    rocksdb::WriteBatch wb;
    for (const Batch::Op& op : batch.ops) {
      rocksdb::Status st = op.deletes() ? wb.Delete(slice(op.key)) : wb.Put(slice(op.key), slice(op.value));
      if (!st.ok()) return fail(toError(st));
    }
    std::unique_lock excl(writeMu_, std::defer_lock);
    std::shared_lock shared(writeMu_, std::defer_lock);
    if (batch.conditional()) {
      excl.lock();
      if (auto ok = checkConditions(*this, batch); !ok) return ok;
    } else {
      shared.lock();
    }
    rocksdb::Status st = db_->Write(syncWrite(), &wb);
    if (!st.ok()) return fail(toError(st));
    return {};
  }

  // The comparison and the write happen under the exclusive side of
  // writeMu_, so no other write of this process lands between them.
  Result<void> replace(std::string_view key, std::string_view expected, std::optional<std::string_view> value) override {
    if (readOnly_) return fail(readOnlyError());
    std::unique_lock excl(writeMu_);
    auto have = get(key);
    if (!have && !have.error().isNotFound()) return fail(have.error());
    if (!have || *have != expected) return failKind(Error::Kind::Conflict, "value changed");
    rocksdb::Status st = value ? db_->Put(syncWrite(), slice(key), slice(*value)) : db_->Delete(syncWrite(), slice(key));
    if (!st.ok()) return fail(toError(st));
    return {};
  }

  // One replace() each: every one is atomic on its own.
  Result<std::vector<bool>> replaceEach(const std::vector<Replacement>& list) override {
    return replaceOneByOne(*this, list);
  }

  std::unique_ptr<Iterator> iterate() override { return std::make_unique<RocksIterator>(db_); }

 private:
  static Error readOnlyError() { return Error{Error::Kind::Other, "store is open for reading only"}; }
  static rocksdb::WriteOptions syncWrite() {
    rocksdb::WriteOptions wo;
    wo.sync = true;
    return wo;
  }
  rocksdb::DB* db_;
  bool readOnly_;
  std::shared_mutex writeMu_;
};

Error openError(const rocksdb::Status& st) {
  Error e = toError(st);
  e.kind = Error::Kind::Other;  // a failed open is never "not found"
  return e;
}

}  // namespace

Result<void> checkConditions(Store& st, const Batch& batch) {
  for (const Batch::Op& op : batch.ops) {
    if (!op.conditional()) continue;
    auto have = st.get(op.key);
    if (!have && !have.error().isNotFound()) return fail(have.error());
    if (op.kind == Batch::Op::Kind::Insert) {
      if (have) return failKind(Error::Kind::Conflict, "key already exists");
    } else if (!have || *have != op.expected) {
      return failKind(Error::Kind::Conflict, "value changed");
    }
  }
  return {};
}

Result<std::vector<bool>> replaceOneByOne(Store& st, const std::vector<Store::Replacement>& list) {
  std::vector<bool> applied;
  applied.reserve(list.size());
  for (const Store::Replacement& r : list) {
    auto done = st.replace(r.key, r.expected, r.value);
    if (!done && !done.error().isConflict()) return fail(done.error());
    applied.push_back(done.has_value());
  }
  return applied;
}

Result<std::unique_ptr<Store>> open(const std::string& path) {
  // A store that is absent is created, wherever its parent folders are
  // missing too. A failure here is left for RocksDB to report, with its own
  // text, when it opens the path.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  rocksdb::Options opts;
  opts.create_if_missing = true;
  // Tuned for point reads of small values, the store's main load: a hash
  // index inside data blocks and a Bloom filter per file, both held in
  // memory by the open table files. Table files are read with read calls,
  // not memory maps: mapped pages count in the process's resident memory,
  // and a walk over a large store (the preload) would map all of it. No
  // block cache: the kernel's page cache holds the files' blocks already
  // (outside the process's memory), a caller that reads some records often
  // keeps them itself, and with far more records than a cache holds each
  // read would pay an insertion and an eviction for a rare hit.
  rocksdb::BlockBasedTableOptions table;
  table.data_block_index_type = rocksdb::BlockBasedTableOptions::kDataBlockBinaryAndHash;
  table.data_block_hash_table_util_ratio = 0.75;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  table.no_block_cache = true;
  opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  opts.memtable_whole_key_filtering = true;
  // Records are a few hundred bytes of text: stored uncompressed, a block
  // read is not inflated first.
  opts.compression = rocksdb::kNoCompression;
  opts.memtable_prefix_bloom_size_ratio = 0.02;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(opts, path, &raw);
  if (!st.ok()) {
    delete raw;
    return fail(openError(st));
  }
  return std::unique_ptr<Store>(std::make_unique<RocksStore>(raw, false));
}

bool holdsStore(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path) / "CURRENT", ec);
}

Result<std::unique_ptr<Store>> openReadOnly(const std::string& path) {
  // RocksDB's read-only open neither locks nor logs nor replays into files:
  // the unflushed log is read into memory only. Without CURRENT there is no
  // store, whatever else the folder holds.
  if (!holdsStore(path)) return fail("no store in " + path);
  rocksdb::Options opts;
  opts.create_if_missing = false;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::OpenForReadOnly(opts, path, &raw);
  if (!st.ok()) {
    delete raw;
    return fail(openError(st));
  }
  return std::unique_ptr<Store>(std::make_unique<RocksStore>(raw, true));
}

Result<void> checkpoint(const std::string& path, const std::string& into) {
  // A read-only handle needs no lock, so the server that holds the store
  // may go on writing; the checkpoint hard-links (or copies) the table
  // files it sees and copies the log, which the copy replays on open. A
  // table file the server drops in between makes the attempt fail, and it
  // is tried again on the newer set of files.
  std::error_code ec;
  if (std::filesystem::exists(into, ec)) return fail("already exists: " + into);
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code rmEc;
    std::filesystem::remove_all(into, rmEc);
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(std::filesystem::path(path) / "CURRENT", ignored))
      return fail("no store in " + path);
    rocksdb::DB* raw = nullptr;
    rocksdb::Status st = rocksdb::DB::OpenForReadOnly(rocksdb::Options(), path, &raw);
    std::unique_ptr<rocksdb::DB> db(raw);
    if (!st.ok()) return fail(openError(st));
    rocksdb::Checkpoint* rawCp = nullptr;
    st = rocksdb::Checkpoint::Create(db.get(), &rawCp);
    std::unique_ptr<rocksdb::Checkpoint> cp(rawCp);
    if (st.ok()) st = cp->CreateCheckpoint(into);
    if (st.ok()) return {};
    last = st.ToString();
  }
  std::error_code rmEc;
  std::filesystem::remove_all(into, rmEc);
  return fail("checkpoint of " + path + " failed: " + last);
}

}  // namespace hg::kv
