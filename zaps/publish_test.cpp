#include "zaps/publish.h"

#include <fstream>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "lnurl/lnurl.h"
#include "platform/exec/await.h"
#include "platform/log/log.h"
#include "tests/support/node_peer.h"
#include "zaps/publish_testing.h"

namespace hg {
namespace {

using namespace std::chrono_literals;
using hg::testing::RelayPeer;
using hg::testing::ScopedTempDir;

using zapstest::Env;
using zapstest::kServerSk;

nostr::Event unsignedNote() {
  nostr::Event e;
  e.kind = 1;
  e.created_at = 1700000000;
  e.tags = std::vector<nostr::Tag>{};
  e.content = "receipt";
  return e;
}

// The publication run to its end on this thread, as the watcher awaits it;
// how many relays accepted the event.
std::size_t publish(std::vector<std::string> relays, nostr::Event event) {
  return exec::runToEnd(publishNostrEventAsync(runtime(), std::move(relays), std::move(event))).accepted;
}

// How many messages of a type the relay received (it prints one line each).
int received(RelayPeer& relay, const std::string& type) {
  int n = 0;
  for (const auto& l : relay.drainLines(300ms)) n += l == "recv " + type;
  return n;
}

TEST(Publish, MergeRules) {
  struct Case {
    std::vector<std::string> caller, configured, want;
  };
  const std::vector<Case> cases = {
      {{"wss://a/", "wss://b"}, {"wss://c", "wss://a"}, {"wss://a", "wss://b", "wss://c"}},
      {{}, {"wss://c/", "wss://c"}, {"wss://c"}},
      {{"/", "", "wss://x//"}, {"wss://x/"}, {"wss://x/", "wss://x"}},
      {{" wss://a", "WSS://A"}, {"wss://a"}, {" wss://a", "WSS://A", "wss://a"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeRelays(c.caller, c.configured), c.want);
}

// A relay named by the caller with a trailing "/" and configured without it
// is contacted once; the event arrives signed by the server key.
TEST(Publish, SignsAndDeliversOnceToARealRelay) {
  ScopedTempDir dir;
  std::string events = dir.path() + "/events.jsonl";
  RelayPeer relay({"--events-file=" + events});
  ASSERT_GT(relay.port(), 0);
  Env env({relay.url()});
  nostr::Event e = unsignedNote();
  publish({relay.url() + "/"}, e);
  EXPECT_TRUE(e.sig.empty());  // the caller's event is not changed
  EXPECT_EQ(env.count("[NOSTR] published to " + relay.url() + ": sent"), 1);
  EXPECT_EQ(env.count("Error"), 0);
  EXPECT_EQ(received(relay, "EVENT"), 1);
  std::ifstream in(events);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto stored = nostr::parseEvent(line);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pubkey, *nostr::publicKeyHex(kServerSk));
  EXPECT_EQ(stored->content, "receipt");
}

TEST(Publish, RetriesThreeTimesThenGivesUp) {
  struct Case {
    std::string mode;
    int publishErrors, successes, eventsReceived;
  };
  for (const auto& c : std::vector<Case>{{"refuse", 3, 0, 3}, {"refuse-first=1", 1, 1, 2}}) {
    RelayPeer relay({"--mode=" + c.mode});
    ASSERT_GT(relay.port(), 0);
    Env env({});
    publish({relay.url()}, unsignedNote());
    EXPECT_EQ(env.count("Error publishing to relay " + relay.url() +
                        ": relay refused the event: blocked: test relay refuses"),
              c.publishErrors)
        << c.mode;
    EXPECT_EQ(env.count("[NOSTR] published to " + relay.url() + ": sent"), c.successes) << c.mode;
    EXPECT_EQ(received(relay, "EVENT"), c.eventsReceived) << c.mode;
  }
}

TEST(Publish, UnreachableRelayAndEmptyList) {
  Env env({"notaurl"});
  publish({}, unsignedNote());
  EXPECT_EQ(env.count("Error connecting to relay notaurl: "), 3);  // the operator's list is taken as it stands
  env.lines.clear();
  env.scope.edit([](Runtime& rt) { rt.s.Relays.clear(); });
  publish({}, unsignedNote());
  EXPECT_TRUE(env.lines.empty());
  publish({"ws://127.0.0.1:1", "notaurl"}, unsignedNote());
  EXPECT_EQ(env.count("Error connecting to relay ws://127.0.0.1:1: "), 3);
  EXPECT_EQ(env.count("Error connecting to relay notaurl: "), 0);  // no relay URL: never contacted
}

TEST(Publish, GroupsAndCallerCap) {
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("wss://r" + std::to_string(i));
  std::vector<std::string> first20(many.begin(), many.begin() + 20);
  struct Case {
    std::vector<std::string> caller, configured;
    RelayGroups want;
  };
  const std::vector<Case> cases = {
      // A configured relay named by the caller too is contacted once, as a configured one.
      {{"wss://a/", "wss://b"}, {"wss://c", "wss://a"}, {{"wss://c", "wss://a"}, {"wss://b"}}},
      // Only ws:// and wss:// URLs, each once.
      {{"https://x", "wss://y", "wss://y/", "ws://z", "", "/", "WSS://Y", "relay"}, {}, {{}, {"wss://y", "ws://z"}}},
      // At most twenty, the first ones named.
      {many, {"wss://own"}, {{"wss://own"}, first20}},
      {{}, {}, {{}, {}}},
  };
  for (const auto& c : cases) {
    auto got = relayGroups(c.caller, c.configured);
    EXPECT_EQ(got.configured, c.want.configured);
    EXPECT_EQ(got.caller, c.want.caller);
  }
}

// Every configured relay is served, more of them than slots, through the
// same relay under distinct URLs; of the caller's, the first twenty only.
TEST(Publish, MoreRelaysThanSlots) {
  RelayPeer relay;
  ASSERT_GT(relay.port(), 0);
  std::vector<std::string> urls, theirs;
  for (int i = 0; i < 25; ++i) urls.push_back(relay.url() + "/r" + std::to_string(i));
  for (int i = 0; i < 25; ++i) theirs.push_back(relay.url() + "/z" + std::to_string(i));
  Env env(urls);
  publish(theirs, unsignedNote());
  EXPECT_EQ(env.count("[NOSTR] published to " + relay.url() + "/r"), 25);
  EXPECT_EQ(env.count("[NOSTR] published to " + relay.url() + "/z"), 20);
  EXPECT_EQ(env.count("Error"), 0);
}

// The caller's relays share one budget of connections per publication:
// twenty refusing relays get their first attempt, then retries until the
// budget is spent.
TEST(Publish, CallerRelaysShareOneConnectionBudget) {
  RelayPeer relay({"--mode=refuse"});
  ASSERT_GT(relay.port(), 0);
  Env env({});
  std::vector<std::string> theirs;
  for (int i = 0; i < 20; ++i) theirs.push_back(relay.url() + "/z" + std::to_string(i));
  publish(theirs, unsignedNote());
  EXPECT_EQ(env.count("Error publishing to relay "), static_cast<int>(kCallerRelayConnections));
  EXPECT_EQ(received(relay, "EVENT"), static_cast<int>(kCallerRelayConnections));
}

// With private addresses blocked, a relay named by the caller on loopback is
// never connected to; the operator's own relay there still is.
TEST(Publish, AddressRuleAppliesToCallerRelays) {
  RelayPeer relay;
  ASSERT_GT(relay.port(), 0);
  const std::string theirs = relay.url() + "/z";
  for (bool blocked : {false, true}) {
    Env env({relay.url()});
    env.scope.editSettings([&](Settings& s) { s.BlockPrivateAddresses = blocked; });
    EXPECT_EQ(publish({theirs}, unsignedNote()), blocked ? 1u : 2u) << blocked;
    EXPECT_EQ(env.count("[NOSTR] published to " + relay.url() + ": sent"), 1) << blocked;
    EXPECT_EQ(env.count("Error connecting to relay " + theirs + ": destination address not allowed"), blocked ? 3 : 0)
        << blocked;
    EXPECT_EQ(received(relay, "EVENT"), blocked ? 1 : 2) << blocked;
  }
}

// Relays named by the caller that accept connections and never answer do
// not delay the operator's relay: it has the event while the publication
// still waits on theirs (their deadline is seconds away), which ends when
// their relay goes.
TEST(Publish, SilentCallerRelaysDoNotDelayTheOperatorsRelay) {
  RelayPeer own;
  std::optional<RelayPeer> silent(std::in_place, std::vector<std::string>{"--mode=silent"});
  ASSERT_GT(own.port(), 0);
  ASSERT_GT(silent->port(), 0);
  const std::string silentUrl = silent->url();
  Env env({own.url()});
  std::vector<std::string> theirs;
  for (int i = 0; i < 50; ++i) theirs.push_back(silentUrl + "/s" + std::to_string(i));
  std::promise<Published> ended;
  publishNostrEventAsync(runtime(), theirs, unsignedNote(), [&](Published p) { ended.set_value(p); });
  auto line = own.readLine(60s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "recv EVENT");
  auto done = ended.get_future();
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  silent.reset();
  const Published p = done.get();
  EXPECT_EQ(p.accepted, 1u);
  EXPECT_EQ(p.configuredAccepted, 1u);
  // Each of their connections failed once, within the budget.
  EXPECT_EQ(env.count(" to relay " + silentUrl + "/s"), static_cast<int>(kCallerRelayConnections));
}

// Silent relays are given up on at the publication's deadline, the
// caller's relays too when it is shorter than their own cap: three attempts
// for a configured relay, the connection budget for the caller's.
TEST(Publish, SilentRelaysAreGivenUpOnAtTheDeadline) {
  RelayPeer silent({"--mode=silent"});
  ASSERT_GT(silent.port(), 0);
  Env env({silent.url() + "/own"});
  env.scope.edit([](Runtime& rt) { rt.publishTiming = {5000ms, 100ms, 10ms}; });
  std::vector<std::string> theirs;
  for (int i = 0; i < 20; ++i) theirs.push_back(silent.url() + "/s" + std::to_string(i));
  EXPECT_EQ(publish(theirs, unsignedNote()), 0u);
  const std::string deadline = ": publish: no answer from relay before the deadline";
  EXPECT_EQ(env.count("Error publishing to relay " + silent.url() + "/own" + deadline), 3);
  EXPECT_EQ(env.count("Error publishing to relay " + silent.url() + "/s"), static_cast<int>(kCallerRelayConnections));
  EXPECT_EQ(env.count(deadline), 3 + static_cast<int>(kCallerRelayConnections));
  EXPECT_EQ(env.count("Error"), 3 + static_cast<int>(kCallerRelayConnections));
}

}  // namespace
}  // namespace hg
