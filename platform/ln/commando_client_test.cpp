#include "platform/ln/commando.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/codec/codec.h"
#include "platform/json/json.h"
#include "tests/support/node_peer.h"

namespace hg::ln {
namespace {

using namespace std::chrono_literals;

class CommandoClient : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<hg::testing::NodePeer>();
    ASSERT_TRUE(peer_->start(std::string(HG_NODE_DIR) + "/noise-peer.mjs", {}, 60s));
    auto hello = json::parse(peer_->line());
    ASSERT_TRUE(hello);
    host_ = "127.0.0.1:" + std::to_string((*hello)["port"].get<int>());
    auto key = codec::hexDecode((*hello)["pubkey"].get<std::string>());
    ASSERT_TRUE(key);
    nodeId_ = *key;
  }
  Result<std::string> call(const std::string& label, CommandoOptions o = {}) {
    return commandoCall(host_, nodeId_, R"({"method": "invoice","params":{"label":")" + label + R"("}})", 7, o);
  }
  std::unique_ptr<hg::testing::NodePeer> peer_;
  std::string host_;
  std::vector<uint8_t> nodeId_;
};

TEST_F(CommandoClient, SendsRequestAndReadsSingleReply) {
  const std::string req = R"({"method": "invoice","params":{"label":"result","x":"<&>"}})";
  auto r = commandoCall(host_, nodeId_, req, 0x0102030405060708);
  ASSERT_TRUE(r) << r.error().text;
  auto seen = json::parse(peer_->readLine(60s).value_or(""));
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["id"], "0102030405060708");
  EXPECT_EQ((*seen)["request"], req);  // the bytes exactly as sent
  EXPECT_EQ(json::pathInText(*r, "result.bolt11").text.substr(0, 4), "lnbc");
}

TEST_F(CommandoClient, JoinsSplitReplyAndSkipsOtherMessages) {
  auto single = call("result");
  auto split = call("split");
  ASSERT_TRUE(single);
  ASSERT_TRUE(split) << split.error().text;
  EXPECT_EQ(*split, *single);
}

TEST_F(CommandoClient, MalformedRepliesFail) {
  struct Case {
    const char* label;
    const char* error;
  } cases[] = {
      {"tiny", "read too small"},
      {"shortpart", "commando reply part too short"},
      {"huge", "commando reply too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = call(c.label);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST_F(CommandoClient, SilentPeerHitsTheReplyDeadline) {
  CommandoOptions o;
  o.replyTimeout = 300ms;
  auto r = call("silent", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
  EXPECT_EQ(r.error().text, "commando: no reply within 0s");
}

TEST_F(CommandoClient, WrongNodeKeyFailsTheHandshake) {
  std::vector<uint8_t> other = nodeId_;
  other[0] = other[0] == 2 ? 3 : 2;  // the same x with the other y: another key
  auto r = commandoCall(host_, other, "{}", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "noise: act two read failed: read: End of file");
}

TEST(CommandoClientNoPeer, ConnectionFailuresAreErrors) {
  // A listener that never speaks: the handshake reaches the connect deadline.
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string host = "127.0.0.1:" + silent.port();
  auto key = codec::hexDecode("028d7500dd4c12685d1f568b4c2b5048e8534b873319f3a8daa612b469132ec7f7");
  CommandoOptions o;
  o.connectTimeout = 300ms;
  auto r = commandoCall(host, *key, "{}", 0, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
  EXPECT_EQ(r.error().text, "commando: connection to " + host + " timed out after 0s");
  silent.close();  // now nobody listens there: refused

  auto refused = commandoCall(host, *key, "{}", 0, o);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().isTimeout());
  EXPECT_EQ(refused.error().text.rfind("dial tcp 127.0.0.1:", 0), 0u) << refused.error().text;

  struct Case {
    std::string host;
    std::vector<uint8_t> key;
    std::string error;
  } cases[] = {
      {"127.0.0.1:1", std::vector<uint8_t>(32, 2), "commando: node id must be a 33-byte compressed key"},
      {"", *key, "commando: empty host"},
      {"127.0.0.1:", *key, "commando: invalid host 127.0.0.1:"},
      {"[::1", *key, "commando: invalid host [::1"},
  };
  for (const auto& c : cases) {
    auto e = commandoCall(c.host, c.key, "{}", 0, o);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, c.error);
  }
}

}  // namespace
}  // namespace hg::ln
