// Per-key locks for saves. A map from key to a reference-counted mutex:
// an entry exists only while some save holds or waits for it, so the map
// never grows with the number of names. Locks on different keys never wait
// for each other; two keys are always taken in ascending byte order so that
// two saves touching the same pair cannot deadlock.
// Thread safety: any number of threads may lock at once.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hg {

class KeyLocks {
 public:
  // Holds the locks of one or two keys until destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), keys_(std::move(o.keys_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    friend class KeyLocks;
    KeyLocks* owner_ = nullptr;
    std::vector<std::string> keys_;  // in the order they were taken
  };

  Guard lock(std::string_view key);
  // Both keys, the smaller first; equal keys are taken once.
  Guard lock(std::string_view a, std::string_view b);

  // Number of keys currently held or waited for.
  std::size_t size() const;
  // Number of guards holding or waiting for key.
  std::size_t users(std::string_view key) const;

 private:
  struct Entry {
    std::mutex m;
    std::size_t users = 0;  // holders and waiters; guarded by mu_
  };
  void acquire(const std::string& key);
  void releaseKey(const std::string& key);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// The locks that SaveName uses.
KeyLocks& saveLocks();

}  // namespace hg
