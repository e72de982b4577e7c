// Publishing one event to the merged relay list. All relay tasks of one call
// run on the shared relay loop (nostr::relayLoop()) while the calling thread
// waits on a condition variable, so a call holds its sockets and no other
// descriptor: at most kSlots tasks at once, each a chain of asynchronous
// steps (connect, publish, close, pause) with its own deadlines.
#include "zaps/publish.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "core/runtime.h"
#include "platform/exec/exec.h"
#include "platform/log/log.h"
#include "platform/nostr/relay_async.h"

namespace hg {

namespace {

constexpr std::size_t kSlots = 20;
constexpr int kAttempts = 3;
// Time allowed for the closing handshake before the socket is shut.
constexpr std::chrono::milliseconds kCloseGrace{1000};

using nostr::Clock;

struct Call;

// One relay: up to kAttempts attempts, each on a new connection, with a
// pause after every failed one that doubles each time.
struct RelayTask : std::enable_shared_from_this<RelayTask> {
  RelayTask(std::shared_ptr<Call> c, std::string u);
  void attempt();
  void failed();
  void finish();

  std::shared_ptr<Call> callRef;  // the call outlives its last task's handlers
  Call& call;
  std::string url;
  boost::asio::steady_timer pauseTimer;
  std::chrono::milliseconds pause;
  int attempts = 0;
  std::shared_ptr<nostr::AsyncRelay> conn;
};

// Touched only on the relay loop's thread, except finished and accepted,
// which the caller reads under mu once finished is set.
struct Call : std::enable_shared_from_this<Call> {
  std::shared_ptr<boost::asio::io_context> ioc = nostr::relayLoop();
  nostr::Event event;
  PublishTiming timing;
  std::deque<std::string> waiting;
  std::size_t running = 0;
  std::size_t accepted = 0;  // relays that answered OK
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // under mu

  void startNext() {
    while (running < kSlots && !waiting.empty()) {
      auto task = std::make_shared<RelayTask>(shared_from_this(), std::move(waiting.front()));
      waiting.pop_front();
      ++running;
      task->attempt();
    }
    if (running == 0) {
      std::lock_guard l(mu);
      finished = true;
      cv.notify_one();
    }
  }
};

RelayTask::RelayTask(std::shared_ptr<Call> c, std::string u)
    : callRef(std::move(c)), call(*callRef), url(std::move(u)), pauseTimer(*call.ioc), pause(call.timing.firstPause) {}

void RelayTask::attempt() {
  ++attempts;
  conn = nostr::makeAsyncRelay(call.ioc);
  conn->connect(url, Clock::now() + call.timing.connectTimeout, [self = shared_from_this()](Result<void> r) {
    if (!r) {
      log.debugf("Error connecting to relay %s: %v", self->url, r.error());
      self->conn->close(Clock::now() + kCloseGrace, [self] { self->failed(); });
      return;
    }
    self->conn->publish(self->call.event, Clock::now() + self->call.timing.publishTimeout, [self](Result<void> p) {
      if (!p) {
        log.debugf("Error publishing to relay %s: %v", self->url, p.error());
        self->conn->close(Clock::now() + kCloseGrace, [self] { self->failed(); });
        return;
      }
      log.debugf("[NOSTR] published to %s: %s", self->url, "sent");
      ++self->call.accepted;
      self->conn->close(Clock::now() + kCloseGrace, [self] { self->finish(); });
    });
  });
}

void RelayTask::failed() {
  conn.reset();
  pauseTimer.expires_after(pause);
  pause *= 2;
  pauseTimer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    if (self->attempts < kAttempts) {
      self->attempt();
    } else {
      self->finish();
    }
  });
}

void RelayTask::finish() {
  conn.reset();
  --call.running;
  call.startNext();
}

}  // namespace

std::vector<std::string> mergeRelays(const std::vector<std::string>& callerRelays,
                                     const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  auto add = [&](std::string r) {
    if (!r.empty() && r.back() == '/') r.pop_back();
    if (r.empty()) return;
    for (const auto& k : out)
      if (k == r) return;
    out.push_back(std::move(r));
  };
  for (const auto& r : callerRelays) add(r);
  for (const auto& r : configured) add(r);
  return out;
}

std::size_t publishNostrEvent(const std::vector<std::string>& relays, const nostr::Event& event) {
  const Runtime& rt = runtime();
  auto list = mergeRelays(relays, rt.s.Relays);
  if (list.empty()) return 0;
  auto call = std::make_shared<Call>();
  call->timing = rt.publishTiming;
  call->event = event;
  // Without a usable server key the event goes out as it was handed in.
  (void)nostr::sign(call->event, rt.nostrPrivkeyHex);
  call->waiting.assign(list.begin(), list.end());
  boost::asio::post(*call->ioc, [call] { call->startNext(); });
  exec::BlockingWait waiting;
  std::unique_lock l(call->mu);
  call->cv.wait(l, [&] { return call->finished; });
  return call->accepted;
}

}  // namespace hg
