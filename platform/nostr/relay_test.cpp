#include "platform/nostr/relay.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/exec/cancel.h"
#include "platform/nostr/relay_async.h"
#include "platform/nostr/relay_resolve.h"
#include "platform/nostr/relay_ws.h"
#include "tests/support/node_peer.h"

namespace hg::nostr {
namespace {

using namespace std::chrono_literals;
using hg::testing::RelayPeer;
using hg::testing::ScopedTempDir;

const std::string kSk = "6b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";
const std::string kOtherSk = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
// How far past its deadline a call may return on a loaded machine.
constexpr auto kSlack = 3s;

Event signedNote(const std::string& sk, int kind, const std::string& content) {
  Event e;
  e.kind = kind;
  e.created_at = 1700000000;
  e.tags = std::vector<Tag>{};
  e.content = content;
  EXPECT_TRUE(sign(e, sk));
  return e;
}

// A certificate for 127.0.0.1 that this test process trusts in place of the
// system's roots: OpenSSL reads SSL_CERT_FILE when the client's TLS settings
// are first made, which is after this runs (before main).
hg::testing::ScopedTempDir gCertDir;
const bool gCertTrusted = [] {
  if (gCertDir.path().empty() || !hg::testing::makeSelfSignedCert(gCertDir.path())) return false;
  return setenv("SSL_CERT_FILE", (gCertDir.path() + "/cert.pem").c_str(), 1) == 0;
}();

TEST(RelayUrl, Parts) {
  struct Case {
    std::string url;
    bool ok;
    bool tls = false;
    std::string host = {}, port = {}, target = {};
  };
  for (const auto& c : std::vector<Case>{{"wss://relay.example.com", true, true, "relay.example.com", "443", "/"},
                                         {"ws://127.0.0.1:7000/sub?x=1", true, false, "127.0.0.1", "7000", "/sub?x=1"},
                                         {"ws://[::1]:81", true, false, "::1", "81", "/"},
                                         {"wss://h?q", true, true, "h", "443", "/?q"},
                                         {"https://relay.example.com", false},
                                         {"wss://", false},
                                         {"ws://h:0", false},
                                         {"ws://h:99999", false},
                                         {"ws://h:8a", false},
                                         {"ws://u@h", false},
                                         {"relay.example.com", false}}) {
    auto u = parseRelayUrl(c.url);
    ASSERT_EQ(bool(u), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(Relay, PublishThenCollectFromARealRelay) {
  RelayPeer relay;
  ASSERT_GT(relay.port(), 0);
  auto c = connectRelay(relay.url(), Clock::now() + 10s);
  ASSERT_TRUE(c) << c.error().text;
  Event mine = signedNote(kSk, 1, "hello \"relay\" \xF0\x9F\xA4\x99");
  Event other = signedNote(kOtherSk, 1, "someone else");
  Event profile = signedNote(kSk, 0, R"({"name":"x"})");
  for (const Event* e : {&mine, &other, &profile}) {
    auto r = (*c)->publish(*e, Clock::now() + 10s);
    EXPECT_TRUE(r) << r.error().text;
  }
  Filter f;
  f.kinds = {1};
  f.authors = {mine.pubkey};
  auto events = (*c)->collect({f}, Clock::now() + 1500ms);
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].id, mine.id);
  EXPECT_EQ((*events)[0].content, mine.content);
  // The connection stays usable after a collection.
  EXPECT_TRUE((*c)->publish(signedNote(kSk, 1, "again"), Clock::now() + 10s));
  (*c)->close();
  EXPECT_FALSE((*c)->publish(mine, Clock::now() + 1s));
}

// A relay that ignores filters: events of other kinds or authors, and
// events whose id or signature is wrong, are not delivered; maxEvents caps
// what is kept.
TEST(Relay, CollectKeepsOnlyMatchingVerifiedEvents) {
  ScopedTempDir dir;
  Event good1 = signedNote(kSk, 1, "one"), good2 = signedNote(kSk, 1, "two"), good3 = signedNote(kSk, 1, "three");
  Event wrongKind = signedNote(kSk, 7, "kind 7");
  Event wrongAuthor = signedNote(kOtherSk, 1, "other author");
  Event badSig = signedNote(kSk, 1, "bad sig");
  badSig.content = "changed after signing";
  badSig.id = computeId(badSig);
  Event badId = signedNote(kSk, 1, "bad id");
  badId.id = std::string(64, 'a');
  std::ofstream(dir.path() + "/seed.jsonl") << [&] {
    std::string s;
    for (const Event* e : {&wrongKind, &good1, &wrongAuthor, &badSig, &badId, &good2, &good3})
      s += json::encode(eventToJson(*e)) + "\n";
    return s;
  }();
  RelayPeer relay({"--mode=all", "--seed-file=" + dir.path() + "/seed.jsonl"});
  ASSERT_GT(relay.port(), 0);
  auto c = connectRelay(relay.url(), Clock::now() + 10s);
  ASSERT_TRUE(c) << c.error().text;
  Filter f;
  f.kinds = {1};
  f.authors = {good1.pubkey};
  auto events = (*c)->collect({f}, Clock::now() + 1500ms);
  ASSERT_TRUE(events);
  std::vector<std::string> contents;
  for (const auto& e : *events) contents.push_back(e.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"one", "two", "three"}));
  auto capped = (*c)->collect({f}, Clock::now() + 1500ms, 2);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 2u);
}

TEST(Relay, RefusalCarriesTheRelaysMessage) {
  RelayPeer relay({"--mode=refuse"});
  ASSERT_GT(relay.port(), 0);
  auto c = connectRelay(relay.url(), Clock::now() + 10s);
  ASSERT_TRUE(c);
  auto r = (*c)->publish(signedNote(kSk, 1, "x"), Clock::now() + 10s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("blocked: test relay refuses"), std::string::npos) << r.error().text;
}

// Relays that never answer, drop the connection, send oversized messages,
// or send messages of countless members end the call by its deadline with an error (publish) or with
// what arrived (collect). A relay that sends nothing usable is waited for
// until a short deadline; one that drops the connection or oversteps the
// message size ends the call itself, long before a far deadline.
TEST(Relay, HostileRelaysEndByTheDeadline) {
  struct Case {
    std::string mode;
    bool publishTimesOut;
  };
  for (const auto& m : std::vector<Case>{{"silent", true}, {"drop", false}, {"huge", false}, {"wide", true}}) {
    const auto wait = m.publishTimesOut ? Clock::duration(200ms) : Clock::duration(60s);
    const auto slack = m.publishTimesOut ? Clock::duration(kSlack) : Clock::duration(0s);
    RelayPeer relay({"--mode=" + m.mode});
    ASSERT_GT(relay.port(), 0) << m.mode;
    auto c = connectRelay(relay.url(), Clock::now() + 10s);
    ASSERT_TRUE(c) << m.mode << ": " << c.error().text;
    auto deadline = Clock::now() + wait;
    auto r = (*c)->publish(signedNote(kSk, 1, "x"), deadline);
    EXPECT_LT(Clock::now(), deadline + slack) << m.mode;
    ASSERT_FALSE(r) << m.mode;
    EXPECT_EQ(r.error().isTimeout(), m.publishTimesOut) << m.mode << ": " << r.error().text;

    auto c2 = connectRelay(relay.url(), Clock::now() + 10s);
    ASSERT_TRUE(c2) << m.mode;
    deadline = Clock::now() + wait;
    auto events = (*c2)->collect({Filter{}}, deadline);
    EXPECT_LT(Clock::now(), deadline + slack) << m.mode;
    EXPECT_TRUE(events && events->empty()) << m.mode;
    auto closeStart = Clock::now();
    (*c2)->close();
    EXPECT_LT(Clock::now(), closeStart + kSlack) << m.mode;
  }
}

// Calls waiting on a relay that never answers hold their sockets and no
// other descriptor (all connections share one loop), and a request's
// cancellation ends every one of them at once with its own text.
TEST(Relay, WaitingCallsHoldOnlyTheirSocketsAndEndOnCancel) {
  RelayPeer relay({"--mode=silent"});
  ASSERT_GT(relay.port(), 0);
  {
    // The shared loop's own descriptors (epoll, eventfd, timer) come with
    // its first socket, once per process: a refused connection makes them.
    hg::testing::SilentListener closed;
    closed.close();
    ASSERT_FALSE(connectRelay("ws://127.0.0.1:" + closed.port(), Clock::now() + 10s));
  }
  constexpr int kCalls = 8;
  const std::size_t before = hg::testing::openDescriptors();
  auto token = std::make_shared<exec::CancelToken>();
  std::vector<std::optional<Result<void>>> results(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      exec::CancelScope scope(token);
      auto c = connectRelay(relay.url(), Clock::now() + 60s);
      if (!c) return void(results[i] = fail(c.error()));
      results[i] = (*c)->publish(signedNote(kSk, 1, "held " + std::to_string(i)), Clock::now() + 60s);
    });
  }
  // The relay prints one line per message it receives: once it has every
  // EVENT, every call is connected and waiting for its OK.
  for (int seen = 0; seen < kCalls;) {
    auto line = relay.readLine(30s);
    ASSERT_TRUE(line) << "relay saw " << seen << " events";
    seen += *line == "recv EVENT";
  }
  EXPECT_EQ(hg::testing::openDescriptors() - before, std::size_t(kCalls));
  token->cancel();
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().text, exec::kCancelledText);
  }
}

// A listener that accepts TCP but never speaks: the WebSocket (or TLS)
// handshake cannot finish, and connect gives up at its deadline.
TEST(Relay, ConnectFailuresAndDeadline) {
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string port = silent.port();
  for (const std::string scheme : {"ws", "wss"}) {
    auto deadline = Clock::now() + 700ms;
    auto c = connectRelay(scheme + "://127.0.0.1:" + port, deadline);
    EXPECT_LT(Clock::now(), deadline + kSlack);
    ASSERT_FALSE(c) << scheme;
    EXPECT_TRUE(c.error().isTimeout()) << c.error().text;
  }
  silent.close();

  // The port is closed now: refused at once.
  auto refused = connectRelay("ws://127.0.0.1:" + port, Clock::now() + 10s);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(connectRelay("http://127.0.0.1:" + port, Clock::now() + 10s));
  EXPECT_FALSE(connectRelay("ws://name.invalid", Clock::now() + 10s));

  // TLS to a plain WebSocket server fails in the TLS handshake.
  RelayPeer relay;
  ASSERT_GT(relay.port(), 0);
  auto tls = connectRelay("wss://127.0.0.1:" + std::to_string(relay.port()), Clock::now() + 10s);
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().text.find("tls"), std::string::npos) << tls.error().text;
}

// The same exchange over wss://: TLS handshake, certificate check for the
// address, reads and writes through TLS, and the closing handshake.
TEST(Relay, PublishThenCollectOverTls) {
  ASSERT_TRUE(gCertTrusted);
  RelayPeer relay({"--cert=" + gCertDir.path() + "/cert.pem", "--key=" + gCertDir.path() + "/cert.key"});
  ASSERT_GT(relay.port(), 0);
  auto c = connectRelay("wss://127.0.0.1:" + std::to_string(relay.port()), Clock::now() + 10s);
  ASSERT_TRUE(c) << c.error().text;
  Event mine = signedNote(kSk, 1, std::string(70000, 'x'));  // more than one TLS record
  auto r = (*c)->publish(mine, Clock::now() + 10s);
  ASSERT_TRUE(r) << r.error().text;
  Filter f;
  f.authors = {mine.pubkey};
  auto events = (*c)->collect({f}, Clock::now() + 1500ms);
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].content, mine.content);
  (*c)->close();
  EXPECT_FALSE((*c)->publish(mine, Clock::now() + 1s));
}

// A transport whose reads and writes stay pending until shut(): the
// session's hard close then meets a write in flight with more queued.
class HeldTransport : public WsTransport {
 public:
  explicit HeldTransport(boost::asio::io_context& ioc) : ioc_(ioc) {}
  bool tls() const override { return false; }
  void connect(const std::vector<boost::asio::ip::tcp::endpoint>&, Done done) override { now(std::move(done)); }
  bool setServerName(const std::string&) override { return false; }
  void tlsHandshake(const std::string&, Done done) override { now(std::move(done)); }
  void wsHandshake(const std::string&, const std::string&, Done done) override { now(std::move(done)); }
  void read(boost::beast::flat_buffer&, Done done) override { pending_.push_back(std::move(done)); }
  void write(std::shared_ptr<const std::string> text, Done done) override {
    written.push_back(std::move(text));
    pending_.push_back(std::move(done));
  }
  void close(Done done) override { now(std::move(done)); }
  void shut() override {
    for (auto& d : pending_) boost::asio::post(ioc_, [d = std::move(d)] { d(boost::asio::error::operation_aborted); });
    pending_.clear();
  }
  std::vector<std::shared_ptr<const std::string>> written;

 private:
  void now(Done done) {
    boost::asio::post(ioc_, [done = std::move(done)] { done({}); });
  }
  boost::asio::io_context& ioc_;
  std::vector<Done> pending_;
};

TEST(AsyncRelay, HardCloseLeavesTheWriteInFlightItsText) {
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  HeldTransport* held = nullptr;
  auto relay = makeAsyncRelayOver(ioc, [&](const RelayUrl&) {
    auto t = std::make_unique<HeldTransport>(*ioc);
    held = t.get();
    return t;
  });
  auto run = [&] {
    ioc->restart();
    ioc->run();
  };
  std::optional<Result<void>> connected, published;
  relay->connect("ws://127.0.0.1:1", Clock::now() + 10s, [&](Result<void> r) { connected = std::move(r); });
  run();
  ASSERT_TRUE(connected && *connected);
  // The EVENT write never completes, so the publication times out; the REQ
  // of the collection and its CLOSE then wait behind it in the queue.
  Event e = signedNote(kSk, 1, std::string(1000, 'x'));
  relay->publish(e, Clock::now() + 20ms, [&](Result<void> r) { published = std::move(r); });
  run();
  ASSERT_TRUE(published && !*published && published->error().isTimeout());
  std::optional<Result<std::vector<Event>>> collected;
  relay->collect({Filter{}}, Clock::now() + 10s, 10, [&](Result<std::vector<Event>> r) { collected = std::move(r); });
  bool closed = false;
  relay->close(Clock::now() + 20ms, [&] { closed = true; });
  run();
  EXPECT_TRUE(collected && *collected);
  EXPECT_TRUE(closed);
  // The close's deadline closed hard with the EVENT write still in flight:
  // the text it was given is whole after the queue was dropped, and the
  // queued messages were never written.
  ASSERT_EQ(held->written.size(), 1u);
  EXPECT_EQ(*held->written[0], json::encode(json::Value::array({"EVENT", eventToJson(e)}), false));
}

// Several connections on one io_context, driven by one thread.
TEST(AsyncRelay, ManyConnectionsOnOneThread) {
  RelayPeer relay;
  ASSERT_GT(relay.port(), 0);
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  int accepted = 0;
  std::vector<std::shared_ptr<AsyncRelay>> conns;
  for (int i = 0; i < 5; ++i) {
    auto conn = makeAsyncRelay(ioc);
    conns.push_back(conn);
    Event e = signedNote(kSk, 1, "async " + std::to_string(i));
    conn->connect(relay.url(), Clock::now() + 10s, [conn, e, &accepted](Result<void> r) {
      ASSERT_TRUE(r) << r.error().text;
      conn->publish(e, Clock::now() + 10s, [conn, &accepted](Result<void> p) {
        EXPECT_TRUE(p);
        accepted += p.has_value();
        conn->close(Clock::now() + 2s, [] {});
      });
    });
  }
  ioc->run();
  EXPECT_EQ(accepted, 5);
}

// Many look-ups asked at once, of one name and of address literals, each
// get their own answer exactly once, more of them than resolver threads.
TEST(RelayResolve, EveryWaiterGetsItsAnswerOnce) {
  struct Case {
    std::string host;
    bool resolves;
  };
  const std::vector<Case> cases = {{"localhost", true}, {"127.0.0.1", true}, {"::1", true}, {"bad host", false}};
  constexpr int kEach = 40;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<int, int>> got;  // host -> answers with / without addresses
  int answers = 0;
  for (const auto& c : cases)
    for (int i = 0; i < kEach; ++i)
      resolveRelayHost(c.host, "7777", [&, host = c.host](Resolved r) {
        std::lock_guard l(mu);
        (r ? got[host].first : got[host].second) += 1;
        if (r) {
          for (const auto& ep : *r) EXPECT_EQ(ep.port(), 7777);
        }
        ++answers;
        cv.notify_one();
      });
  std::unique_lock l(mu);
  ASSERT_TRUE(
      cv.wait_for(l, std::chrono::seconds(60), [&] { return answers == kEach * static_cast<int>(cases.size()); }));
  for (const auto& c : cases)
    EXPECT_EQ(got[c.host], c.resolves ? std::make_pair(kEach, 0) : std::make_pair(0, kEach)) << c.host;
}

// A long-lived subscription beside publications on the same connection:
// stored events, then the end of them, then live events as they come, only
// those matching its kind and tag filter; after unstream nothing more.
TEST(AsyncRelay, StreamDeliversMatchingEventsUntilUnstreamed) {
  RelayPeer relay;
  ASSERT_GT(relay.port(), 0);
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  auto conn = makeAsyncRelay(ioc);
  auto tagged = [](const std::string& content, const std::string& p) {
    Event e = signedNote(kSk, 7, content);
    e.tags = std::vector<Tag>{{"p", p}};
    EXPECT_TRUE(sign(e, kSk));
    return e;
  };
  const std::string me(64, 'a'), other(64, 'b');
  std::vector<std::string> seen;
  Filter f;
  f.kinds = {7};
  f.tags["p"] = {me};
  AsyncRelay::Stream handlers;
  handlers.onEvent = [&](Event e) { seen.push_back(e.content); };
  // Each step publishes and waits for the relay's OK; the relay hands an
  // accepted event to the subscriptions before it answers, so the first
  // live event is in before the second step's unstream.
  std::vector<Event> steps = {tagged("live for me", me), tagged("live for another", other), tagged("after", me)};
  std::size_t next = 0;
  std::function<void()> step = [&] {
    if (next == 2) conn->unstream("s");
    if (next == steps.size()) return conn->close(Clock::now() + 2s, [] {});
    conn->publish(steps[next++], Clock::now() + 10s, [&](Result<void> r) {
      ASSERT_TRUE(r) << r.error().text;
      step();
    });
  };
  handlers.onEose = [&] {
    seen.push_back("EOSE");
    step();
  };
  conn->connect(relay.url(), Clock::now() + 10s, [&](Result<void> r) {
    ASSERT_TRUE(r) << r.error().text;
    conn->publish(tagged("stored", me), Clock::now() + 10s, [&](Result<void> p) {
      ASSERT_TRUE(p) << p.error().text;
      EXPECT_TRUE(conn->stream("s", {f}, handlers));
    });
  });
  ioc->run();
  EXPECT_EQ(seen, (std::vector<std::string>{"stored", "EOSE", "live for me"}));
}

}  // namespace
}  // namespace hg::nostr
