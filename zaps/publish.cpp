// Publishing one event to two groups of relays. Everything runs on the
// shared relay loop (nostr::relayLoop()), each relay a chain of asynchronous
// steps (connect, publish, close, pause) with its own deadlines, so a call
// holds its sockets and no thread. The caller group's connections also pass
// the process-wide gate below before they open.
#include "zaps/publish.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <memory>

#include "core/outbound.h"
#include "core/runtime.h"
#include "platform/base/nodestructor.h"
#include "platform/exec/completion.h"
#include "platform/log/log.h"
#include "platform/nostr/relay_async.h"

namespace hg {

namespace {

constexpr std::size_t kSlots = 20;
constexpr int kAttempts = 3;
// Time allowed for the closing handshake before the socket is shut.
constexpr std::chrono::milliseconds kCloseGrace{1000};

using nostr::Clock;

// Connections to caller-named relays open in the whole process, and the
// attempts waiting for one. Touched only on the relay loop's thread.
class CallerRelayGate {
 public:
  void enter(std::function<void()> go) {
    if (open_ < kSharedCallerRelayConnections) {
      ++open_;
      go();
    } else {
      waiting_.push_back(std::move(go));
    }
  }
  // The slot passes to the oldest waiting attempt, started on its own turn
  // of the loop so that releasing never runs another relay's steps inline.
  void leave() {
    if (waiting_.empty()) {
      --open_;
      return;
    }
    boost::asio::post(*nostr::relayLoop(), std::move(waiting_.front()));
    waiting_.pop_front();
  }

 private:
  std::size_t open_ = 0;
  std::deque<std::function<void()>> waiting_;
};

CallerRelayGate& callerRelayGate() {
  static NoDestructor<CallerRelayGate> gate;  // lives as long as the relay loop
  return *gate;
}

struct Call;

// How one group of relays is contacted.
struct Group {
  std::deque<std::string> waiting;
  std::size_t running = 0;
  std::size_t accepted = 0;
  std::size_t connectionsLeft = 0;  // for the whole publication
  std::chrono::milliseconds connectTimeout{}, publishTimeout{};
  nostr::RelayOptions options;
  bool gated = false;  // passes the process-wide gate
};

// One relay: up to kAttempts attempts while its group has connections
// left, each on a new connection, with a pause after every failed one that
// doubles each time.
struct RelayTask : std::enable_shared_from_this<RelayTask> {
  RelayTask(std::shared_ptr<Call> c, Group& g, std::string u);
  void attempt();
  void connect();
  void closed(bool accepted);
  void finish();

  std::shared_ptr<Call> callRef;  // the call outlives its last task's handlers
  Call& call;
  Group& group;
  std::string url;
  boost::asio::steady_timer pauseTimer;
  std::chrono::milliseconds pause;
  int attempts = 0;
  std::shared_ptr<nostr::AsyncRelay> conn;
};

// Touched only on the relay loop's thread.
struct Call : std::enable_shared_from_this<Call> {
  std::shared_ptr<boost::asio::io_context> ioc = nostr::relayLoop();
  nostr::Event event;
  PublishTiming timing;
  Group configured, caller;
  std::function<void(Published)> done;
  bool started = false;  // both groups have had their first turn

  void startNext(Group& g) {
    while (g.running < kSlots && !g.waiting.empty()) {
      auto task = std::make_shared<RelayTask>(shared_from_this(), g, std::move(g.waiting.front()));
      g.waiting.pop_front();
      ++g.running;
      task->attempt();
    }
  }
  // Once both groups have ended, the caller hears of it, once.
  void endIfIdle() {
    if (started && configured.running == 0 && caller.running == 0 && done) {
      auto d = std::move(done);
      done = nullptr;
      d({configured.accepted + caller.accepted, configured.accepted});
    }
  }
};

RelayTask::RelayTask(std::shared_ptr<Call> c, Group& g, std::string u)
    : callRef(std::move(c)),
      call(*callRef),
      group(g),
      url(std::move(u)),
      pauseTimer(*call.ioc),
      pause(call.timing.firstPause) {}

void RelayTask::attempt() {
  if (group.connectionsLeft == 0) return finish();
  --group.connectionsLeft;
  ++attempts;
  if (!group.gated) return connect();
  callerRelayGate().enter([self = shared_from_this()] { self->connect(); });
}

void RelayTask::connect() {
  conn = nostr::makeAsyncRelay(call.ioc, group.options);
  conn->connect(url, Clock::now() + group.connectTimeout, [self = shared_from_this()](Result<void> r) {
    if (!r) {
      log.debugf("Error connecting to relay %s: %v", self->url, r.error());
      self->conn->close(Clock::now() + kCloseGrace, [self] { self->closed(false); });
      return;
    }
    self->conn->publish(self->call.event, Clock::now() + self->group.publishTimeout, [self](Result<void> p) {
      if (!p) {
        log.debugf("Error publishing to relay %s: %v", self->url, p.error());
        self->conn->close(Clock::now() + kCloseGrace, [self] { self->closed(false); });
        return;
      }
      log.debugf("[NOSTR] published to %s: %s", self->url, "sent");
      ++self->group.accepted;
      self->conn->close(Clock::now() + kCloseGrace, [self] { self->closed(true); });
    });
  });
}

void RelayTask::closed(bool accepted) {
  conn.reset();
  if (group.gated) callerRelayGate().leave();
  if (accepted) return finish();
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
  --group.running;
  call.startNext(group);
  call.endIfIdle();
}

bool isRelayUrl(const std::string& url) { return url.starts_with("ws://") || url.starts_with("wss://"); }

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

RelayGroups relayGroups(const std::vector<std::string>& callerRelays, const std::vector<std::string>& configured) {
  RelayGroups g;
  g.configured = mergeRelays({}, configured);
  const std::size_t known = g.configured.size();
  // Merged behind the configured ones, so a configured relay is not named twice.
  std::vector<std::string> all = mergeRelays(g.configured, callerRelays);
  for (std::size_t i = known; i < all.size() && g.caller.size() < kMaxCallerRelays; ++i) {
    if (isRelayUrl(all[i])) g.caller.push_back(std::move(all[i]));
  }
  return g;
}

void publishNostrEventAsync(const Runtime& rt, const std::vector<std::string>& relays, const nostr::Event& event,
                            std::function<void(Published)> done) {
  auto groups = relayGroups(relays, rt.s.Relays);
  auto call = std::make_shared<Call>();
  call->timing = rt.publishTiming;
  call->event = event;
  call->done = std::move(done);
  // Without a usable server key the event goes out as it was handed in.
  (void)nostr::sign(call->event, rt.nostrPrivkeyHex);

  Group& mine = call->configured;
  mine.waiting.assign(groups.configured.begin(), groups.configured.end());
  mine.connectionsLeft = mine.waiting.size() * kAttempts;
  mine.connectTimeout = call->timing.connectTimeout;
  mine.publishTimeout = call->timing.publishTimeout;

  Group& theirs = call->caller;
  theirs.waiting.assign(groups.caller.begin(), groups.caller.end());
  theirs.connectionsLeft = kCallerRelayConnections;
  theirs.connectTimeout = std::min(call->timing.connectTimeout, kCallerRelayTimeout);
  theirs.publishTimeout = std::min(call->timing.publishTimeout, kCallerRelayTimeout);
  applyAddressRule(theirs.options, rt.s);
  theirs.gated = true;

  boost::asio::post(*call->ioc, [call] {
    call->startNext(call->configured);
    call->startNext(call->caller);
    call->started = true;
    call->endIfIdle();
  });
}

boost::asio::awaitable<Published> publishNostrEventAsync(const Runtime& rt, std::vector<std::string> relays,
                                                         nostr::Event event) {
  auto start = [&](std::function<void(Published)> done) { publishNostrEventAsync(rt, relays, event, std::move(done)); };
  co_return co_await exec::whenComplete<Published>(std::move(start));
}

}  // namespace hg
