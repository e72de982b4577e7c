/*
 * Takes one or two keys by passing control along a chain of callbacks. lockAsync orders the keys
 * and takeFrom claims them one at a time; at a held key it queues the rest of the chain in that
 * key's entry, and releaseKey later runs it. The blocking lock uses the same path and sleeps until
 * its guard arrives. The entries are touched only under mu_, while the callbacks run outside it.
 */
#include "store/keylock.h"

#include <condition_variable>
#include <optional>

#include "platform/base/nodestructor.h"

namespace hg {

KeyLocks::Guard& KeyLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    keys_ = std::move(o.keys_);
    o.owner_ = nullptr;
  }
  return *this;
}

void KeyLocks::Guard::release() {
  if (!owner_) return;
  KeyLocks* owner = owner_;
  // The guard is emptied before its keys go back, because releaseKey may run a waiter's callback
  // on this thread.
  std::vector<std::string> keys = std::move(keys_);
  keys_.clear();
  owner_ = nullptr;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) owner->releaseKey(*it);
}

void KeyLocks::takeFrom(std::vector<std::string> keys, std::size_t i, std::function<void(Guard)> done) {
  if (i == keys.size()) {
    Guard g;
    g.owner_ = this;
    g.keys_ = std::move(keys);
    done(std::move(g));
    return;
  }
  const std::string key = keys[i];
  auto next = [this, keys = std::move(keys), i, done = std::move(done)]() mutable {
    takeFrom(std::move(keys), i + 1, std::move(done));
  };
  {
    std::lock_guard g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(key, std::make_unique<Entry>()).first;
    Entry& e = *it->second;
    // The count includes the holder: the first caller sees 0 and holds the key, the second sees 1
    // and queues.
    if (e.users++ > 0) {  // held: wait for the holder's release
      e.waiters.emplace_back(std::move(next));
      return;
    }
  }
  next();  // free: held now, called outside mu_
}

void KeyLocks::releaseKey(const std::string& key) {
  std::function<void()> next;
  {
    std::lock_guard g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    Entry& e = *it->second;
    --e.users;
    if (e.waiters.empty()) {
      if (e.users == 0) entries_.erase(it);
      return;
    }
    // With a holder and two waiters, users has gone from 3 to 2, so the entry stays and a newcomer
    // still queues.
    next = std::move(e.waiters.front());  // the key passes to it, still held
    e.waiters.pop_front();
  }
  next();
}

void KeyLocks::lockAsync(std::string_view a, std::string_view b, std::function<void(Guard)> done) {
  if (b < a) std::swap(a, b);
  std::vector<std::string> keys{std::string(a)};
  if (b != a) keys.emplace_back(b);
  takeFrom(std::move(keys), 0, std::move(done));
}

KeyLocks::Guard KeyLocks::lock(std::string_view a, std::string_view b) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Guard> guard;  // under mu
  };
  // Shared with the callback, which may still be unlocking mu on another thread when this caller
  // returns.
  auto w = std::make_shared<Wait>();
  lockAsync(a, b, [w](Guard g) {
    std::lock_guard l(w->mu);
    w->guard = std::move(g);
    w->cv.notify_one();
  });
  std::unique_lock l(w->mu);
  w->cv.wait(l, [&] { return w->guard.has_value(); });
  return std::move(*w->guard);
}

KeyLocks::Guard KeyLocks::lock(std::string_view key) { return lock(key, key); }

std::size_t KeyLocks::size() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

std::size_t KeyLocks::users(std::string_view key) const {
  std::lock_guard g(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second->users;
}

KeyLocks& saveLocks() {
  static NoDestructor<KeyLocks> locks;  // never destroyed: a save may still run while the process exits
  return *locks;
}

}  // namespace hg
