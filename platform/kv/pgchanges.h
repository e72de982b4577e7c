// Changes of a PostgreSQL store (platform/kv/postgres.h) as the database
// announces them, for instances that keep what they read in memory.
//  - With PostgresOptions::announceChanges, a trigger on the table numbers
//    every changed row from one sequence (<table>_changes) and sends
//    "<number>:<key in hex>" on the channel named like the table when the
//    change commits, whoever wrote it. A key too long for a notice is sent
//    as "<number>:*" (any key may have changed).
//  - ChangeListener holds one connection of its own that LISTENs there and
//    hands each notice to changed(key); every key is handed once more
//    `again` later, so a notice that arrived before its write was visible
//    costs one more read at most. Numbers that stay missing for gapGrace
//    (a notice lost, or delayed past the bound) are found by comparing the
//    sequence every heartbeat and reported as stale(): anything read before
//    then may be old. So are the moments the connection is (re)established.
//  - live(false) when the connection is lost (the caller falls back to
//    revalidating by age), live(true) once it listens again, after stale().
// Events come from the listener's thread, never at once. Errors never
// contain the URL's password. The destructor stops and joins the thread.
// Thread safety: construct and destroy on one thread; events as above.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hg::kv {

struct ChangeEvents {
  std::function<void(std::string_view key)> changed;
  std::function<void()> anyChanged;  // a notice that names no key
  std::function<void()> stale;
  std::function<void(bool)> live;
};

struct ChangeListenerOptions {
  std::string table = "harrowgap_kv";  // as given to openPostgres
  std::chrono::milliseconds heartbeat{200};
  std::chrono::milliseconds gapGrace{400};
  std::chrono::milliseconds again{250};
  std::chrono::milliseconds retry{500};  // before each attempt to reconnect
  // Test seam, asked for each notice by its number: nullopt drops it, a
  // duration delivers it that much later (zero: at once).
  std::function<std::optional<std::chrono::milliseconds>(std::uint64_t)> fault = nullptr;
};

class ChangeListener {
 public:
  // Starts the thread; connecting is its work (and retried), so this does
  // not fail: until it listens, live(true) has not been sent.
  ChangeListener(std::string url, ChangeEvents events, ChangeListenerOptions opts);
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hg::kv
