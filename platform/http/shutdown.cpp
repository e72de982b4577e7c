// Stopping: stop(), the draining shutdown(), and the destructor's wait for
// the blocking handlers and the coroutines still running; with the counts
// of that work that they wait on.
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/http/server_impl.h"

namespace hg::http {

void Server::Impl::stopAccepting() {
  net::post(ioc, [this] {
    error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
  });
}

void Server::Impl::taskStarted() {
  std::lock_guard l(mu);
  ++outstanding;
}

void Server::Impl::taskDone() {
  std::lock_guard l(mu);
  if (--outstanding == 0) cv.notify_all();
}

void Server::Impl::callStarted(AsyncCall* c) {
  std::lock_guard l(mu);
  asyncCalls.insert(c);
}

void Server::Impl::callEnded(AsyncCall* c) {
  std::lock_guard l(mu);
  asyncCalls.erase(c);
  cv.notify_all();
}

Server::~Server() {
  stop();
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->outstanding == 0; });
  // Coroutines still waiting: every io thread has stopped, so this thread
  // may cancel them and run their contexts until they have ended (their
  // calls end promptly once cancelled), before the contexts are destroyed.
  while (!impl_->asyncCalls.empty()) {
    std::vector<AsyncCall*> calls(impl_->asyncCalls.begin(), impl_->asyncCalls.end());
    l.unlock();
    for (AsyncCall* c : calls) c->req.cancel->cancel();
    std::size_t ran = 0;
    auto runFor = [&ran](net::io_context& ctx) {
      ctx.restart();
      ran += ctx.poll();
    };
    runFor(impl_->ioc);
    for (auto& ctx : impl_->more) runFor(*ctx);
    if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.lock();
  }
}

void Server::stop() {
  impl_->stopAccepting();
  std::lock_guard l(impl_->mu);
  impl_->stopped = true;
  impl_->ioc.stop();
  for (auto& ctx : impl_->more) ctx->stop();
}

std::size_t Server::shutdown(std::chrono::milliseconds grace) {
  impl_->draining.store(true);
  impl_->stopAccepting();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (impl_->inFlight.sum(0) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto left = static_cast<std::size_t>(impl_->inFlight.sum(0));
  stop();
  return left;
}

std::size_t Server::handlersRunning() const {
  std::lock_guard l(impl_->mu);
  return impl_->outstanding;
}

}  // namespace hg::http
