/*
 * Turns a host and port into TCP endpoints. Address literals are looked up directly on the
 * caller's thread. Names go through one shared queue: the first request for a key queues it and
 * may start a worker, while later ones only add their callback. A worker looks the key up with the
 * mutex released, then detaches its waiters and hands each a copy of the result.
 */
#include "platform/nostr/relay_resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/nodestructor.h"

namespace hg::nostr {

namespace {

using tcp = boost::asio::ip::tcp;

Resolved lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list an address once per type, giving duplicate
  // endpoints.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(Sprintf("resolve %s: %s", host, gai_strerror(rc)));
  std::vector<tcp::endpoint> eps;
  for (addrinfo* p = res; p; p = p->ai_next) {
    tcp::endpoint ep;
    if (p->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
    ep.resize(p->ai_addrlen);
    eps.push_back(ep);
  }
  freeaddrinfo(res);
  if (eps.empty()) return fail(Sprintf("resolve %s: no addresses", host));
  return eps;
}

// The queue of names to look up and who waits on each. Workers are started
// on demand and end when the queue is empty.
class Resolver {
 public:
  void resolve(const std::string& host, const std::string& port, std::function<void(Resolved)> done) {
    std::lock_guard l(mu_);
    const Key key{host, port};
    auto [it, fresh] = waiting_.try_emplace(key);
    it->second.push_back(std::move(done));
    if (!fresh) return;
    queue_.push_back(key);
    // With 8 workers running, a ninth key stays queued until one of them comes round for it.
    if (workers_ < kResolverThreads) {
      ++workers_;
      std::thread([this] { work(); }).detach();
    }
  }

 private:
  using Key = std::pair<std::string, std::string>;

  void work() {
    std::unique_lock l(mu_);
    while (!queue_.empty()) {
      Key key = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      Resolved r = lookup(key.first, key.second);
      l.lock();
      // The key stays in the map until here, so requests made during the look-up join it; a later
      // one is fresh and queues a new look-up.
      auto node = waiting_.extract(key);
      l.unlock();
      // The mutex is free here, so a callback may itself call resolve() without deadlock.
      for (auto& done : node.mapped()) done(r);
      l.lock();
    }
    // Still under the lock that saw the queue empty, so resolve() never counts a worker that will
    // take no more keys.
    --workers_;
  }

  std::mutex mu_;
  std::map<Key, std::vector<std::function<void(Resolved)>>> waiting_;  // under mu_
  std::deque<Key> queue_;                                              // under mu_
  std::size_t workers_ = 0;                                            // under mu_
};

Resolver& resolver() {
  static NoDestructor<Resolver> r;  // its workers may outlive any scope: never destroyed
  return *r;
}

}  // namespace

void resolveRelayHost(const std::string& host, const std::string& port, std::function<void(Resolved)> done) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) return done(lookup(host, port));  // an address literal: nothing to wait on
  resolver().resolve(host, port, std::move(done));
}

}  // namespace hg::nostr
