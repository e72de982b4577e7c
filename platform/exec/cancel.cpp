/*
 * Keeps a token's callbacks under its mutex until it fires or their registration ends, and holds
 * each thread's current token in a thread-local that scopes swap and restore.
 */
#include "platform/exec/cancel.h"

#include <utility>
#include <vector>

namespace hg::exec {

namespace {
thread_local std::shared_ptr<CancelToken> tCurrent;
}  // namespace

void CancelToken::cancel() {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard l(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taken out under the lock and run after it is released, so a callback may use this token
    // without deadlock.
    run.swap(callbacks_);
  }
  for (auto& [id, fn] : run) fn();
}

bool CancelToken::cancelled() const {
  std::lock_guard l(mu_);
  return cancelled_;
}

CancelToken::Registration CancelToken::onCancel(const std::shared_ptr<CancelToken>& t, std::function<void()> fn) {
  if (!t) return {};
  {
    std::lock_guard l(t->mu_);
    if (!t->cancelled_) {
      std::uint64_t id = t->next_++;
      t->callbacks_.emplace(id, std::move(fn));
      return Registration(t, id);
    }
  }
  // Already fired: cancel() will not look at callbacks_ again, so fn runs here, outside the lock.
  fn();
  return {};
}

CancelToken::Registration::~Registration() {
  if (!token_) return;
  std::lock_guard l(token_->mu_);
  token_->callbacks_.erase(id_);
}

std::shared_ptr<CancelToken> currentCancel() { return tCurrent; }

CancelScope::CancelScope(std::shared_ptr<CancelToken> t) : previous_(std::exchange(tCurrent, std::move(t))) {}

CancelScope::~CancelScope() { tCurrent = std::move(previous_); }

}  // namespace hg::exec
