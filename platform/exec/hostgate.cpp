#include "platform/exec/hostgate.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <unordered_map>

namespace hg::exec {

namespace {

std::atomic<std::size_t> gLimit{kHostSlots};

// Counts per key; a key is dropped when its last call ends, so the map holds
// only hosts with calls in flight.
struct Counts {
  std::mutex mu;
  std::unordered_map<std::string, std::size_t> inFlight;
};

Counts& counts() {
  static Counts* c = new Counts;  // never destroyed: detached threads may release late
  return *c;
}

std::string keyOf(std::string_view hostPort) {
  std::string k(hostPort);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

}  // namespace

HostSlot::~HostSlot() {
  if (key_.empty()) return;
  Counts& c = counts();
  std::lock_guard l(c.mu);
  auto it = c.inFlight.find(key_);
  if (it == c.inFlight.end()) return;
  if (--it->second == 0) c.inFlight.erase(it);
}

std::optional<HostSlot> takeHostSlot(std::string_view hostPort) {
  std::string key = keyOf(hostPort);
  if (key.empty()) key.push_back(':');  // still counted, never confused with a moved-from slot
  Counts& c = counts();
  std::lock_guard l(c.mu);
  std::size_t& n = c.inFlight[key];
  if (n >= gLimit.load(std::memory_order_relaxed)) {
    if (n == 0) c.inFlight.erase(key);
    return std::nullopt;
  }
  ++n;
  return HostSlot(std::move(key));
}

std::size_t hostCallsInFlight(std::string_view hostPort) {
  std::string key = keyOf(hostPort);
  if (key.empty()) key.push_back(':');
  Counts& c = counts();
  std::lock_guard l(c.mu);
  auto it = c.inFlight.find(key);
  return it == c.inFlight.end() ? 0 : it->second;
}

std::size_t hostSlotLimit() { return gLimit.load(std::memory_order_relaxed); }

void setHostSlotLimitForTesting(std::size_t n) { gLimit.store(n, std::memory_order_relaxed); }

}  // namespace hg::exec
