// The Server's construction and run(): the options taken, the descriptor
// budget read, the io contexts made and their threads run.
#include "platform/http/server.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "platform/base/format.h"
#include "platform/http/server_impl.h"
#include "platform/log/log.h"

namespace hg::http {

Server::Server(Dispatcher dispatch, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->dispatch = std::move(dispatch);
  impl_->opt = options;
  for (const auto& p : options.trustedProxies) {
    if (auto n = netaddr::parseNetwork(p))
      impl_->clients.proxies.push_back(*n);
    else
      log.error().str("proxy", p).msg("trusted proxy is not an address or block; ignored");
  }
  impl_->clients.requests.setLimit(options.maxRequestsPerClient);
}

namespace {
// The cores this process may run on (taskset, cgroup cpusets), so that a
// server pinned to a few cores does not start an io thread for every core of
// the machine.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

void Server::run(unsigned threads) {
  if (threads == 0) threads = usableCores();
  // Descriptors: a reserve kept for new clients, and no machine above an
  // eighth of the table.
  impl_->idle.readDescriptorLimit();
  const std::size_t fdLimit = impl_->idle.descriptorLimit();
  std::size_t perClient = impl_->opt.maxConnectionsPerClient;
  if (perClient != 0 && fdLimit != 0) perClient = std::min(perClient, std::max<std::size_t>(16, fdLimit / 8));
  impl_->clients.connections.setLimit(perClient);
  {
    std::lock_guard l(impl_->mu);
    if (impl_->stopped) return;
    // More than one io thread: `threads` of them for connections, and this
    // one only accepts.
    if (threads > 1)
      for (unsigned i = 0; i < threads; ++i) impl_->more.push_back(std::make_unique<net::io_context>(1));
  }
  net::post(impl_->ioc, [this] { impl_->startAccept(); });
  auto loop = [](net::io_context& ctx) {
    auto guard = net::make_work_guard(ctx);  // idle contexts wait for connections
    // The lines of one round of handlers go out in one write, after them.
    HeldLines held([&ctx] { net::post(ctx, [] { HeldLines::release(); }); });
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        log.error().err(e.what()).msg("server loop failed");
      } catch (...) {
        log.error().err("unknown exception").msg("server loop failed");
      }
    }
  };
  std::vector<std::thread> pool;
  // The further io threads are named for profilers; the calling thread keeps its name.
  for (auto& ctx : impl_->more)
    pool.emplace_back([&loop, c = ctx.get()] {
      pthread_setname_np(pthread_self(), "http-io");
      loop(*c);
    });
  loop(impl_->ioc);
  for (auto& t : pool) t.join();
}

Result<void> raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(Sprintf("getrlimit: %s", std::strerror(errno)));
  if (rl.rlim_cur == rl.rlim_max) return {};
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(Sprintf("setrlimit: %s", std::strerror(errno)));
  return {};
}

}  // namespace hg::http
