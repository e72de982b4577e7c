// Fair shares: bounds on what one key may hold at once, so that one stranger
// cannot take what everyone shares. A table counts units per key (one
// machine connected to, one client address, one recipient account); take()
// gives one unit, or none when the key holds the table's limit already, and
// the caller then refuses the work at once with its ordinary error instead
// of waiting. A key is forgotten when its last unit is released, so a table
// holds only keys in use. Each table logs its refusals in one line at most
// every ten seconds: what it bounds, the limit, the last key refused and how
// many were refused since its previous line.
// Thread safety: any thread; a share may be released on another thread
// than the one that took it. A share must not outlive its table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hg::exec {

class ShareTable;

// One unit held under a key; released when destroyed.
class Share {
 public:
  Share(Share&& o) noexcept : table_(o.table_), key_(std::move(o.key_)) { o.table_ = nullptr; }
  Share& operator=(Share&& o) noexcept;
  Share(const Share&) = delete;
  ~Share();

 private:
  friend class ShareTable;
  Share(ShareTable* t, std::string key) : table_(t), key_(std::move(key)) {}
  ShareTable* table_;  // null once moved from
  std::string key_;
};

class ShareTable {
 public:
  // what names the bound in the log line ("calls in flight to one backend
  // address"); a limit of 0 refuses nothing.
  ShareTable(std::string what, std::size_t limit) : what_(std::move(what)), limit_(limit) {}
  ShareTable(const ShareTable&) = delete;
  ShareTable& operator=(const ShareTable&) = delete;

  std::optional<Share> take(std::string_view key);
  std::size_t held(std::string_view key) const;
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void setLimit(std::size_t n) { limit_.store(n, std::memory_order_relaxed); }

 private:
  friend class Share;
  void release(const std::string& key);
  void noteRefusal(std::string_view key);  // under mu_

  const std::string what_;
  std::atomic<std::size_t> limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> held_;
  std::chrono::steady_clock::time_point lastLine_{};
  std::size_t refusedSinceLine_ = 0;
};

// Outbound calls made for requests (backend calls, test invoices, Commando
// calls, picture downloads) in flight to one machine, keyed by the address
// actually connected to (netaddr::machineKey: the port and the name used do
// not matter). Above a busy shared backend's load; a silent machine holds at
// most this many sockets, and no thread.
inline constexpr std::size_t kAddressCalls = 1024;
ShareTable& addressCalls();

}  // namespace hg::exec
