#include "platform/http/connections.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "platform/http/session.h"
#include "platform/log/log.h"

namespace hg::http {

void IdleConnections::readDescriptorLimit() {
  if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    fdLimit_ = static_cast<std::size_t>(rl.rlim_cur);
    fdReserve_ = std::clamp<std::size_t>(fdLimit_ / 16, 32, 1024);
  }
}

IdleConnections::Place IdleConnections::enter(std::weak_ptr<Session> s) {
  std::lock_guard l(mu_);
  return idle_.insert(idle_.end(), std::move(s));
}

void IdleConnections::leave(Place p) {
  std::lock_guard l(mu_);
  idle_.erase(p);
}

void IdleConnections::shed() {
  const std::size_t n = std::max<std::size_t>(16, fdReserve_ / 4);
  std::vector<std::shared_ptr<Session>> oldest;
  {
    std::lock_guard l(mu_);
    for (auto it = idle_.begin(); it != idle_.end() && oldest.size() < n; ++it)
      if (auto s = it->lock()) oldest.push_back(std::move(s));
  }
  if (oldest.empty()) return;
  if (closings_++ % 64 == 0)
    log.error()
        .num("closed", static_cast<long long>(oldest.size()))
        .msg("descriptors low: closing the oldest idle connections");
  for (auto& s : oldest) {
    auto ex = s->socket().get_executor();
    boost::asio::post(ex, [s = std::move(s)] { s->closeIfIdle(); });
  }
}

}  // namespace hg::http
