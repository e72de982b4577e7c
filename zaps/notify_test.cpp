/*
 * Tests direct messages from makeMessage through publishMessage to a relay peer that runs for the
 * test. The good case reads back what the relay stored and has a Node script decrypt and verify
 * it, so the encryption is not checked only against itself. The bad case expects makeMessage to
 * fail before anything is published.
 */
#include "zaps/notify.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "lnurl/lnurl.h"
#include "platform/exec/await.h"
#include "platform/log/log.h"
#include "platform/nostr/nip19.h"
#include "tests/support/node_peer.h"
#include "zaps/publish.h"
#include "zaps/publish_testing.h"

namespace hg {
namespace {

using namespace std::chrono_literals;
using hg::testing::RelayPeer;
using hg::testing::ScopedTempDir;

using zapstest::Env;
using zapstest::kServerSk;

const std::string kUserSk = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";

// Lines that do not parse are skipped, and a file that cannot be opened gives an empty list.
std::vector<nostr::Event> storedEvents(const std::string& file) {
  std::vector<nostr::Event> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto e = nostr::parseEvent(line)) out.push_back(*e);
  return out;
}

// The recipient, given as npub or as hex, receives a kind-4 event that
// nostr-tools decrypts to the exact text.
TEST(Notify, DirectMessageDecryptsWithNostrTools) {
  std::string userPub = *nostr::publicKeyHex(kUserSk);
  std::string serverPub = *nostr::publicKeyHex(kServerSk);
  const std::string text = "You received 21 sats from @npub1xyz <3 & \"thanks\" \xF0\x9F\xA4\x99";
  // Both forms must end in the same "p" tag, which holds the hex key.
  for (const std::string& recipient : {*nostr::encodeNpub(userPub), userPub}) {
    // A new directory and relay for each recipient, so that exactly one stored event is expected
    // each time.
    ScopedTempDir dir;
    std::string file = dir.path() + "/events.jsonl";
    RelayPeer relay({"--events-file=" + file});
    ASSERT_GT(relay.port(), 0);
    Env env({relay.url()});
    auto made = makeMessage(recipient, text, runtime().nostrPrivkeyHex);
    ASSERT_TRUE(made) << recipient;
    // Runs the coroutine to its end first, so the event file is read only after the relay has
    // accepted the event.
    EXPECT_TRUE(exec::runToEnd(publishMessage(runtime(), *made))) << recipient;
    auto events = storedEvents(file);
    ASSERT_EQ(events.size(), 1u) << recipient;
    const auto& e = events[0];
    EXPECT_EQ(e.kind, 4);
    EXPECT_EQ(e.pubkey, serverPub);
    EXPECT_EQ(*e.tags, (std::vector<nostr::Tag>{{"p", userPub}}));
    EXPECT_EQ(e.content.find("21 sats"), std::string::npos);
    EXPECT_EQ(env.count("[NOSTR] published to " + relay.url() + ": sent"), 1);
    // The logged event and the stored one must share an id, although publishing signs its own copy
    // again.
    EXPECT_EQ(env.count("{ID:" + e.id + " PubKey:" + serverPub), 1);
    EXPECT_EQ(env.count("Kind:4 Tags:[[p " + userPub + "]]"), 1);

    json::Value cmds = json::Value::array();
    // The results come back in the order of the commands: the decrypted text first, then the
    // verdict on the signature.
    cmds.push_back({"nip04-decrypt", kUserSk, serverPub, e.content});
    cmds.push_back({"verify", nostr::eventToJson(e)});
    auto out = hg::testing::runNode("nostr-tool.mjs", json::encode(cmds));
    ASSERT_TRUE(out);
    auto r = json::parse(*out);
    ASSERT_TRUE(r && r->size() == 2) << *out;
    EXPECT_EQ((*r)[0], text);
    EXPECT_EQ((*r)[1], true);
  }
}

// A profile pointer or text that is no key stops at the shared secret:
// one error line, nothing sent.
TEST(Notify, RecipientThatIsNoKeySendsNothing) {
  RelayPeer relay;
  ASSERT_GT(relay.port(), 0);
  Env env({relay.url()});
  std::string nprofile =
      "nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpp4mhxue69uhhytnc9e3k7mgpz4mhxue69uhkg6nzv9ejuumpv34kytnrdaksjlyr9p";
  // Three ways to be no key: a pointer that is not a plain key, a word that does not decode, and
  // 64 hex digits whose value is above the secp256k1 field prime and so is no point on the curve.
  for (const std::string& bad : {nprofile, std::string("alice"), std::string(64, 'f')}) {
    // Cleared so that the count of one below belongs to this recipient alone.
    env.lines.clear();
    EXPECT_FALSE(makeMessage(bad, "hello", runtime().nostrPrivkeyHex)) << bad;
    EXPECT_EQ(env.count("Error computing shared key: "), 1) << bad;
    EXPECT_EQ(env.count("[NOSTR]"), 0) << bad;
  }
  // Looks at the relay's side as well, since the log alone would not prove that no event arrived.
  for (const auto& l : relay.drainLines(300ms)) EXPECT_NE(l, "recv EVENT");
}

}  // namespace
}  // namespace hg
