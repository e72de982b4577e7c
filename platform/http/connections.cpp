/*
 * Keeps idle sessions in sharded lists and closes the oldest when descriptors run low. enter()
 * returns a Place that must go to leave() exactly once, as erasing ends its iterator. shed()
 * collects candidates from all shards, picks the oldest overall and posts the closing to each
 * session's own thread.
 */
#include "platform/http/connections.h"

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "platform/http/session.h"
#include "platform/log/log.h"

namespace hg::http {

void IdleConnections::readDescriptorLimit() {
  if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    fdLimit_ = static_cast<std::size_t>(rl.rlim_cur);
    // With a limit of 1024 the reserve is 64, so accepted() starts shedding at descriptor 960 and
    // shed() takes up to 16 connections.
    fdReserve_ = std::clamp<std::size_t>(fdLimit_ / 16, 32, 1024);
  }
}

IdleConnections::Place IdleConnections::enter(const std::shared_ptr<Session>& s) {
  // Where the hash is the plain address, its low bits are zero by alignment; dividing them away
  // spreads sessions over the shards.
  const std::size_t k = std::hash<const Session*>{}(s.get()) / alignof(Session) % kShards;
  Shard& sh = shards_[k];
  std::lock_guard l(sh.mu);
  return {k, sh.idle.insert(sh.idle.end(), Entry{s, std::chrono::steady_clock::now()})};
}

void IdleConnections::leave(Place p) {
  Shard& sh = shards_[p.shard];
  std::lock_guard l(sh.mu);
  sh.idle.erase(p.it);
}

void IdleConnections::shed() {
  const std::size_t n = std::max<std::size_t>(16, fdReserve_ / 4);
  // The n oldest of all shards are among the n oldest of each.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Session>>> candidates;
  for (Shard& sh : shards_) {
    std::lock_guard l(sh.mu);
    std::size_t taken = 0;
    for (auto it = sh.idle.begin(); it != sh.idle.end() && taken < n; ++it)
      if (auto s = it->session.lock()) {
        candidates.emplace_back(it->since, std::move(s));
        ++taken;
      }
  }
  if (candidates.size() > n) {
    // Only the split matters: the n oldest come first, in no particular order, without a full
    // sort.
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    candidates.resize(n);
  }
  std::vector<std::shared_ptr<Session>> oldest;
  oldest.reserve(candidates.size());
  for (auto& c : candidates) oldest.push_back(std::move(c.second));
  if (oldest.empty()) return;
  if (closings_++ % 64 == 0)
    log.error()
        .num("closed", static_cast<long long>(oldest.size()))
        .msg("descriptors low: closing the oldest idle connections");
  for (auto& s : oldest) {
    // Fetched before s is moved into the handler. The session may have become busy since it was
    // picked, so its own thread checks again.
    auto ex = s->socket().get_executor();
    boost::asio::post(ex, [s = std::move(s)] { s->closeIfIdle(); });
  }
}

}  // namespace hg::http
