#include "store/keylock.h"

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
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) owner_->releaseKey(*it);
  keys_.clear();
  owner_ = nullptr;
}

void KeyLocks::acquire(const std::string& key) {
  Entry* e;
  {
    std::lock_guard g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(key, std::make_unique<Entry>()).first;
    e = it->second.get();
    ++e->users;  // keeps the entry alive while this thread waits
  }
  e->m.lock();
}

void KeyLocks::releaseKey(const std::string& key) {
  std::lock_guard g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second->m.unlock();
  if (--it->second->users == 0) entries_.erase(it);
}

KeyLocks::Guard KeyLocks::lock(std::string_view key) {
  Guard g;
  g.owner_ = this;
  g.keys_.emplace_back(key);
  acquire(g.keys_.back());
  return g;
}

KeyLocks::Guard KeyLocks::lock(std::string_view a, std::string_view b) {
  if (a == b) return lock(a);
  if (b < a) std::swap(a, b);
  Guard g;
  g.owner_ = this;
  g.keys_.emplace_back(a);
  acquire(g.keys_.back());
  g.keys_.emplace_back(b);
  acquire(g.keys_.back());
  return g;
}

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
  static auto* locks = new KeyLocks;  // never destroyed: a save may still run while the process exits
  return *locks;
}

}  // namespace hg
