// Publishing one event to the merged relay list. All relay tasks of one call
// run on one io_context private to the call, driven by the calling thread:
// at most kSlots tasks at once, each a chain of asynchronous steps (connect,
// publish, close, pause) with its own deadlines.
#include "zaps/publish.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>

#include "core/runtime.h"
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
  RelayTask(Call& c, std::string u);
  void attempt();
  void failed();
  void finish();

  Call& call;
  std::string url;
  boost::asio::steady_timer pauseTimer;
  std::chrono::milliseconds pause;
  int attempts = 0;
  std::shared_ptr<nostr::AsyncRelay> conn;
};

struct Call {
  std::shared_ptr<boost::asio::io_context> ioc = std::make_shared<boost::asio::io_context>(1);
  nostr::Event event;
  PublishTiming timing;
  std::deque<std::string> waiting;
  std::size_t running = 0;
  std::size_t accepted = 0;  // relays that answered OK

  void startNext() {
    while (running < kSlots && !waiting.empty()) {
      auto task = std::make_shared<RelayTask>(*this, std::move(waiting.front()));
      waiting.pop_front();
      ++running;
      task->attempt();
    }
  }
};

RelayTask::RelayTask(Call& c, std::string u)
    : call(c), url(std::move(u)), pauseTimer(*c.ioc), pause(c.timing.firstPause) {}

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
  Call call;
  call.timing = rt.publishTiming;
  call.event = event;
  // Without a usable server key the event goes out as it was handed in.
  (void)nostr::sign(call.event, rt.nostrPrivkeyHex);
  call.waiting.assign(list.begin(), list.end());
  call.startNext();
  call.ioc->run();
  return call.accepted;
}

}  // namespace hg
