// Per-key locks for saves. A map from key to its holder flag and a queue of
// waiters: an entry exists only while some save holds or waits for it, so
// the map never grows with the number of names. Waiters of a key are served
// in the order they asked. Locks on different keys never wait for each
// other; two keys are always taken in ascending byte order so that two saves
// touching the same pair cannot deadlock. A guard may be released on any
// thread (a coroutine's save resumes wherever its executor runs it), which
// hands the key straight to its next waiter.
// Thread safety: any number of threads may lock at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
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

  // Blocks the calling thread until the key is held.
  Guard lock(std::string_view key);
  // Both keys, the smaller first; equal keys are taken once.
  Guard lock(std::string_view a, std::string_view b);
  // The same without blocking: done receives the guard once both keys are
  // held, on the thread of the release that handed over the last of them
  // (or on this one when they were free). done must not block on a key.
  void lockAsync(std::string_view a, std::string_view b, std::function<void(Guard)> done);

  // Number of keys currently held or waited for.
  std::size_t size() const;
  // Number of guards holding or waiting for key.
  std::size_t users(std::string_view key) const;

 private:
  struct Entry {
    std::size_t users = 0;                      // the holder and the waiters
    std::deque<std::function<void()>> waiters;  // called when handed the key
  };
  // Takes keys[i..] in turn, then gives done the guard of all of them.
  void takeFrom(std::vector<std::string> keys, std::size_t i, std::function<void(Guard)> done);
  void releaseKey(const std::string& key);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// The locks that SaveName uses.
KeyLocks& saveLocks();

}  // namespace hg
