#include "zaps/publish.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "lnurl/lnurl.h"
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
  publishNostrEvent({relay.url() + "/"}, e);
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
    publishNostrEvent({relay.url()}, unsignedNote());
    EXPECT_EQ(env.count("Error publishing to relay " + relay.url() + ": relay refused the event: blocked: test relay refuses"),
              c.publishErrors)
        << c.mode;
    EXPECT_EQ(env.count("[NOSTR] published to " + relay.url() + ": sent"), c.successes) << c.mode;
    EXPECT_EQ(received(relay, "EVENT"), c.eventsReceived) << c.mode;
  }
}

TEST(Publish, UnreachableRelayAndEmptyList) {
  Env env({});
  publishNostrEvent({}, unsignedNote());
  EXPECT_TRUE(env.lines.empty());
  publishNostrEvent({"ws://127.0.0.1:1", "notaurl"}, unsignedNote());
  EXPECT_EQ(env.count("Error connecting to relay ws://127.0.0.1:1: "), 3);
  EXPECT_EQ(env.count("Error connecting to relay notaurl: "), 3);
}

// More relays than slots: every one is served, through the same relay
// under distinct URLs.
TEST(Publish, MoreRelaysThanSlots) {
  RelayPeer relay;
  ASSERT_GT(relay.port(), 0);
  Env env({});
  std::vector<std::string> urls;
  for (int i = 0; i < 25; ++i) urls.push_back(relay.url() + "/r" + std::to_string(i));
  publishNostrEvent(urls, unsignedNote());
  EXPECT_EQ(env.count("[NOSTR] published to "), 25);
  EXPECT_EQ(env.count("Error"), 0);
}

}  // namespace
}  // namespace hg
