// A bound on what one outside host may hold at once. Every outbound call
// made for a request (a backend call, a test invoice, a Commando call, a
// picture fetch) takes one of its host's slots while it runs; a host that
// already holds kHostSlots calls gets none, and the caller fails at once
// with its ordinary error text instead of waiting. So one user's silent or
// hanging backend holds at most kHostSlots threads and sockets, whatever
// the number of requests naming it.
// The key is the host and port the call connects to ("h:9735",
// "h:443"), compared without regard to case: services on other ports of the
// same machine are other backends.
// Thread safety: any thread; a slot may be released on another thread than
// the one that took it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hg::exec {

// A twentieth of the blocking executor's threads per host: twenty silent
// hosts cannot starve the rest.
inline constexpr std::size_t kHostSlots = 500;

// One call's hold on its host; released when destroyed.
class HostSlot {
 public:
  HostSlot(HostSlot&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
  HostSlot& operator=(HostSlot&&) = delete;
  HostSlot(const HostSlot&) = delete;
  ~HostSlot();

 private:
  friend std::optional<HostSlot> takeHostSlot(std::string_view);
  explicit HostSlot(std::string key) : key_(std::move(key)) {}
  std::string key_;  // "" once moved from
};

// One slot of that host, or none when it holds the limit already.
std::optional<HostSlot> takeHostSlot(std::string_view hostPort);

// Calls holding a slot of that host now (tests, benchmarks).
std::size_t hostCallsInFlight(std::string_view hostPort);

// The limit (kHostSlots unless changed); tests lower it.
std::size_t hostSlotLimit();
void setHostSlotLimitForTesting(std::size_t n);

}  // namespace hg::exec
