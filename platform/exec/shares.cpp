/*
 * Counts units per key under one mutex: take() raises a key's count and hands out a Share, whose
 * destructor or move assignment lowers it again through release(). A count that reaches zero is
 * erased, so an absent key and a count of 0 mean the same.
 */
#include "platform/exec/shares.h"

#include "platform/base/nodestructor.h"
#include "platform/log/log.h"

namespace hg::exec {

Share::~Share() {
  if (table_) table_->release(key_);
}

Share& Share::operator=(Share&& o) noexcept {
  // A self-move would otherwise give back a unit this share still has to hold.
  if (this == &o) return *this;
  if (table_) table_->release(key_);
  table_ = o.table_;
  key_ = std::move(o.key_);
  o.table_ = nullptr;
  return *this;
}

std::optional<Share> ShareTable::take(std::string_view key) {
  std::lock_guard l(mu_);
  // Check and increment share one lock, so two threads cannot both get the last unit: with a limit
  // of 3, a count of 2 passes and 3 is refused.
  const std::size_t limit = limit_.load(std::memory_order_relaxed);
  auto it = held_.find(std::string(key));
  std::size_t n = it == held_.end() ? 0 : it->second;
  if (limit != 0 && n >= limit) {
    noteRefusal(key);
    return std::nullopt;
  }
  if (it == held_.end())
    held_.emplace(std::string(key), 1);
  else
    ++it->second;
  return Share(this, std::string(key));
}

std::size_t ShareTable::held(std::string_view key) const {
  std::lock_guard l(mu_);
  auto it = held_.find(std::string(key));
  return it == held_.end() ? 0 : it->second;
}

void ShareTable::release(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

void ShareTable::noteRefusal(std::string_view key) {
  ++refusedSinceLine_;
  auto now = std::chrono::steady_clock::now();
  // The first refusal logs at once. Of 100 in quick succession the other 99 are only counted, and
  // the next refusal after ten seconds reports 100.
  if (lastLine_ != std::chrono::steady_clock::time_point{} && now - lastLine_ < std::chrono::seconds(10)) return;
  log.error()
      .str("bound", what_)
      .num("limit", static_cast<long long>(limit_.load(std::memory_order_relaxed)))
      .str("key", key)
      .num("refused", static_cast<long long>(refusedSinceLine_))
      .msg("refused work above a fair share");
  lastLine_ = now;
  refusedSinceLine_ = 0;
}

ShareTable& addressCalls() {
  // Never destroyed: calls on detached threads may release late.
  static NoDestructor<ShareTable> t("calls in flight to one backend address", kAddressCalls);
  return *t;
}

}  // namespace hg::exec
