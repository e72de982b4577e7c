// Descriptor accounting: the connections waiting for their next request,
// oldest first, and the reserve of descriptors kept for new clients. When
// an accepted descriptor's number comes near the open-file limit (the
// kernel hands out the lowest free one, so a high number means the table
// is nearly full), or accepting fails for lack of descriptors, the oldest
// idle connections are closed. Owned by Server::Impl (server_impl.h);
// sessions enter and leave the list, the acceptor sheds. Internal to hg_http.
// The list is split into shards, each with its own lock, so that io threads
// entering and leaving it for every keep-alive request do not queue on one
// lock; shedding still closes the oldest idle connections of all shards.
// Thread safety: enter() and leave() from any session's thread; the limit
// is read by run() before the first connection; accepted() and shed() on
// the acceptor's thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace hg::http {

class Session;

class IdleConnections {
 public:
  struct Entry {
    std::weak_ptr<Session> session;
    std::chrono::steady_clock::time_point since;
  };
  struct Place {
    std::size_t shard;
    std::list<Entry>::iterator it;
  };

  // Reads the open-file limit and sets the reserve from it: a sixteenth of
  // the table, between 32 and 1,024. No limit (or none readable): no reserve.
  void readDescriptorLimit();
  // The open-file limit read, 0 when there is none.
  std::size_t descriptorLimit() const { return fdLimit_; }

  // A session waiting for its next request enters the list at its end and
  // leaves it (with the place it got) once bytes arrive or it closes.
  Place enter(const std::shared_ptr<Session>& s);
  void leave(Place p);

  // Called with each accepted descriptor: sheds when it is high.
  void accepted(int fd) {
    if (fdLimit_ == 0 || static_cast<std::size_t>(fd) + fdReserve_ < fdLimit_) return;
    shed();
  }
  // Closes the oldest idle connections, a quarter of the reserve (at least
  // 16), each on its own session's thread; logs one line per 64 rounds.
  void shed();

 private:
  static constexpr std::size_t kShards = 32;
  struct alignas(64) Shard {
    std::mutex mu;
    std::list<Entry> idle;  // under mu, in the order entered
  };
  std::array<Shard, kShards> shards_;
  std::size_t fdLimit_ = 0;
  std::size_t fdReserve_ = 0;
  std::size_t closings_ = 0;  // acceptor thread only; rate-limits the log line
};

}  // namespace hg::http
