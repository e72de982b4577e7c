#include "backends/commando.h"

#include <gtest/gtest.h>

#include <string>

#include "core/runtime.h"
#include "platform/codec/codec.h"
#include "platform/json/json.h"
#include "tests/support/node_peer.h"

namespace hg {
namespace {

using namespace std::chrono_literals;

using hg::testing::nodeDir;

// Backend stays at its default here. A test that goes through MakeInvoice has to set it, while
// direct calls to commandoInvoice pass the parameters separately.
LNParams request(int64_t msat, std::string desc, bool hash, std::string label) {
  LNParams p;
  p.Msatoshi = msat;
  p.Description = std::move(desc);
  p.UseDescriptionHash = hash;
  p.Label = std::move(label);
  return p;
}

// Whole-text comparison pins the member order and the escaping: quotes get a backslash, while <,
// >, & and the non-ASCII cup stay as they are.
TEST(CommandoRequest, ExactTextInBothModes) {
  const std::string rune = "tU-RLjMiDpY2U0o3W1oFowar36RFGpWloPbW9-RuZdo9MyZpZD0wMjRiOWE=";
  auto plain = commandoRequest(rune, request(1000, "Pay <alice> & \"bob\" ☕", false, "example.com/65f0a1b2"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"method": "invoice","params":{"amount_msat":1000,"description":"Pay <alice> & \"bob\" ☕",)"
                    R"("label":"example.com/65f0a1b2"},"rune":")" +
                        rune + R"(","id":"d0","jsonrpc":"2.0"})");
  auto hashed = commandoRequest(rune, request(2100, "[[\"text/plain\",\"hi\"]]", true, "l"));
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, R"({"method": "invoice","params":{"amount_msat":2100,"deschashonly":true,)"
                     R"("description":"[[\"text/plain\",\"hi\"]]","label":"l"},"rune":")" +
                         rune + R"(","id":"d0","jsonrpc":"2.0"})");
  // The request is partly joined by hand, so parsing it shows that the pieces form valid JSON.
  EXPECT_TRUE(json::parse(*hashed));
}

// Covers characters that could end the JSON string, whitespace, a brace and a non-ASCII letter.
// The empty rune at the end is accepted.
TEST(CommandoRequest, RunesOutsideTheAlphabetAreRefused) {
  for (std::string bad : std::vector<std::string>{"ab\"c", "ab\\c", "a b", "abc\n", "ab}c", "é"}) {
    SCOPED_TRACE(bad);
    auto r = commandoRequest(bad, request(1000, "d", false, "l"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "invalid rune: only letters, digits, '-', '_' and '=' are allowed");
  }
  EXPECT_TRUE(commandoRequest("", request(1000, "d", false, "l")));
}

TEST(CommandoReply, Rules) {
  struct Case {
    std::string reply;
    bool ok;
    std::string want;
  } cases[] = {
      {R"({"result":{"bolt11":"lnbc1x"}})", true, "lnbc1x"},
      {R"({"error":null,"result":{"bolt11":"lnbc1y"}})", true, "lnbc1y"},
      {R"({"result":{"bolt11":5}})", false, R"(no bolt11 result found in invoice response, got {"result":{"bolt11":5}})"},
      {R"({"result":{}})", false, R"(no bolt11 result found in invoice response, got {"result":{}})"},
      {"not json", false, "no bolt11 result found in invoice response, got not json"},
      {R"({"error":{"code":-32602,"message":"m"}})", false, "m"},
      {R"({"error":"plain"})", false, "plain"},
      {R"({"error":5})", false, "unknown commando error: '5'"},
      {R"({"error":[1,"a"]})", false, R"(unknown commando error: '[1,"a"]')"},
      {R"({"error":false})", false, "unknown commando error: 'false'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = commandoReplyResult(c.reply);
    // Must be an ASSERT: the next line reads the value or the error according to c.ok, which is
    // valid only if the outcome matched.
    ASSERT_EQ(bool(r), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().text, c.want);
  }
}

// Each test gets its own peer process, so lines left unread by one test cannot reach the next.
class CommandoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<hg::testing::NodePeer>();
    ASSERT_TRUE(peer_->start(nodeDir() + "/noise-peer.mjs", {}, 60s));
    // The peer's first output line is its greeting with port and public key. It has to be consumed
    // before received() can read request lines.
    auto hello = json::parse(peer_->line());
    ASSERT_TRUE(hello);
    b_.Host = "127.0.0.1:" + std::to_string((*hello)["port"].get<int>());
    b_.NodeId = (*hello)["pubkey"].get<std::string>();
    b_.Rune = "tU-RLjMiDpY2U0o3W1oFowar36RFGpWloPbW9-RuZdo9MyZpZD0wMjRiOWE=";
  }
  // The request text that the peer received.
  std::string received() {
    // A timeout becomes an empty text, which fails to parse and gives "", so the caller's
    // comparison fails instead of the test crashing.
    auto seen = json::parse(peer_->readLine(60s).value_or(""));
    if (!seen) return "";
    EXPECT_EQ((*seen)["id"], "0000000000000000");
    return (*seen)["request"].get<std::string>();
  }
  std::unique_ptr<hg::testing::NodePeer> peer_;
  CommandoParams b_;
};

TEST_F(CommandoPeer, HashModeAndPlainModeAgainstPeer) {
  for (bool hash : {true, false}) {
    SCOPED_TRACE(hash);
    LNParams p = request(2100, R"([["text/plain","Pay to <alice>"]])", hash, hash ? "result" : "split");
    p.Backend = b_;
    auto r = MakeInvoice(p, runtime().s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->substr(0, 4), "lnbc");
    std::string got = received();
    EXPECT_EQ(got, *commandoRequest(b_.Rune, p));
    auto params = json::pathInText(got, "params");
    EXPECT_EQ(json::pathInText(got, "params.deschashonly").exists(), hash);
    EXPECT_EQ(json::pathInText(got, "params.description").text, p.Description);
    EXPECT_EQ(params.type, json::PathValue::Type::Object);
  }
}

TEST_F(CommandoPeer, NodeErrorsBecomeTheirTexts) {
  struct Case {
    const char* label;
    std::string error;
  } cases[] = {
      {"error", "m"},
      {"errnum", "unknown commando error: '5'"},
      {"errstr", "plain text"},
      {"nobolt", R"(no bolt11 result found in invoice response, got {"result":{"payment_hash":"00"}})"},
      {"tiny", "read too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = commandoInvoice(b_, request(1000, "d", false, c.label), runtime().s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST_F(CommandoPeer, SilentNodeHitsTheDeadline) {
  ln::CommandoOptions o;
  // A short limit keeps the test fast. It can be set only through commandoInvoiceWith, since
  // commandoInvoice builds its own options.
  o.replyTimeout = 300ms;
  auto r = commandoInvoiceWith(b_, request(1000, "d", false, "silent"), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
}

// With BLOCK_PRIVATE_ADDRESSES the loopback peer is refused before any byte
// is sent; without it the same call succeeds.
TEST_F(CommandoPeer, PrivateAddressesCanBeRefused) {
  auto refused = [&] {
    ScopedRuntime blocking([](Runtime& rt) { rt.s.BlockPrivateAddresses = true; });
    return commandoInvoice(b_, request(1000, "d", false, "l"), runtime().s);
  }();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "dial tcp " + b_.Host + ": address not allowed");
  EXPECT_TRUE(commandoInvoice(b_, request(1000, "d", false, "l"), runtime().s));
}

TEST(CommandoNodeId, BadNodeIdsFail) {
  for (std::string id : std::vector<std::string>{"", "zz", std::string(64, 'a'), "04" + std::string(64, 'a'), "02" + std::string(66, 'a')}) {
    SCOPED_TRACE(id);
    CommandoParams b{"rune", "127.0.0.1:1", id};
    auto r = commandoInvoice(b, request(1000, "d", false, "l"), runtime().s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "invalid node id: must be a 33-byte compressed public key in hex");
  }
}

}  // namespace
}  // namespace hg
