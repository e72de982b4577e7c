// Cancellation of the outbound calls made for one request whose client has
// gone. The server makes a token for each blocking handler, fires it when
// the client's connection is closed or reset, and sets it as the current
// token of the thread that runs the handler (CancelScope). Calls that wait
// on something outside (httpc::perform, the Commando client) register a
// callback on the current token and stop waiting when it fires; they then
// fail with kCancelledText.
// Thread safety: any thread. A callback runs on the thread that fires the
// token (or at once, on the registering thread, if it has fired already)
// and must be quick and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace hg::exec {

inline constexpr const char* kCancelledText = "request canceled: the client went away";

class CancelToken {
 public:
  void cancel();
  bool cancelled() const;

  // Runs fn once when the token fires, unless the registration has ended
  // first. Ending it waits for nothing: a callback already running finishes
  // on its own thread (callbacks must only post work).
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<CancelToken> t, std::uint64_t id) : token_(std::move(t)), id_(id) {}
    Registration(Registration&& o) noexcept : token_(std::move(o.token_)), id_(o.id_) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    std::shared_ptr<CancelToken> token_;
    std::uint64_t id_ = 0;
  };
  static Registration onCancel(const std::shared_ptr<CancelToken>& t, std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// The current thread's token (none outside a CancelScope).
std::shared_ptr<CancelToken> currentCancel();

// Makes t the current thread's token for the scope's lifetime.
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<CancelToken> t);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<CancelToken> previous_;
};

}  // namespace hg::exec
