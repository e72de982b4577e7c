/*
 * Drives the Commando client over real loopback sockets and checks the reply or the exact error
 * text of each call. The fixture's tests talk to a scripted peer that completes the handshake and
 * picks its reply by the label in the request; the others use a listener that accepts and stays
 * silent, so calls hang at act two until a deadline, a cancel or a close ends them. The share
 * limit of exec::addressCalls() and the descriptor count belong to the whole process, so a test
 * that changes or measures them relies on no other calls running and must leave the limit as it
 * was.
 */
#include "platform/ln/commando.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

#include "platform/codec/codec.h"
#include "platform/exec/cancel.h"
#include "platform/exec/shares.h"
#include "platform/json/json.h"
#include "tests/support/node_peer.h"

namespace hg::ln {
namespace {

using namespace std::chrono_literals;

// gtest builds a new fixture object for each test, so each has its own peer, port and key, and
// lines left unread by one test are not seen by the next.
class CommandoClient : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, which is why the tests use host_
  // and nodeId_ without checking them.
  void SetUp() override {
    peer_ = std::make_unique<hg::testing::NodePeer>();
    ASSERT_TRUE(peer_->start(std::string(HG_NODE_DIR) + "/noise-peer.mjs", {}, 60s));
    // The peer's first line announces its port and key. It has to be consumed here, or a test
    // reading the line about its request would get this one instead.
    auto hello = json::parse(peer_->line());
    ASSERT_TRUE(hello);
    host_ = "127.0.0.1:" + std::to_string((*hello)["port"].get<int>());
    auto key = codec::hexDecode((*hello)["pubkey"].get<std::string>());
    ASSERT_TRUE(key);
    nodeId_ = *key;
  }
  // The label is pasted into the JSON unescaped, so it must hold no quote or backslash.
  Result<std::string> call(const std::string& label, CommandoOptions o = {}) {
    return commandoCall(host_, nodeId_, R"({"method": "invoice","params":{"label":")" + label + R"("}})", 7, o);
  }
  std::unique_ptr<hg::testing::NodePeer> peer_;
  std::string host_;
  std::vector<uint8_t> nodeId_;
};

TEST_F(CommandoClient, SendsRequestAndReadsSingleReply) {
  // The space after the first colon and the characters <&> would not survive a client that parsed
  // and rewrote the JSON, so the comparison below shows the text passes through untouched.
  const std::string req = R"({"method": "invoice","params":{"label":"result","x":"<&>"}})";
  // Eight different bytes make a swapped or truncated id visible: the client sends the top byte,
  // 01, first and 08 last.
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
  // Equality also shows that each part's 8-byte id was dropped, since an id left in the middle
  // would make the joined text differ.
  EXPECT_EQ(*split, *single);
}

TEST_F(CommandoClient, MalformedRepliesFail) {
  // The three labels reach three checks in the reply loop: under 2 bytes, under 10 bytes (type and
  // id), and a joined reply over maxReply. The last needs many parts: a 65535-byte message carries
  // 65525 bytes of text, so 16 full parts give 1048400, still below the default 1048576.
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
  // The reply deadline is set only after the handshake, whose own limit stays at 120 s. The text
  // says 0s because 300 ms is cut down to whole seconds.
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
  // The peer hangs up instead of sending act two, and the client puts its act two prefix before
  // the plain read error because this is neither a timeout nor a cancel.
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
  // Searching from position 0 makes this a prefix test; the rest of the text is the system's own
  // message.
  EXPECT_EQ(refused.error().text.rfind("dial tcp 127.0.0.1:", 0), 0u) << refused.error().text;

  // These calls end before a socket is opened. The key length is checked before the host is
  // parsed. Port 65536 passes the five-digit limit and fails on its value, while the http text has
  // two colons, is taken for a bare IPv6 address and fails at its first letter.
  struct Case {
    std::string host;
    std::vector<uint8_t> key;
    std::string error;
  } cases[] = {
      {"127.0.0.1:1", std::vector<uint8_t>(32, 2), "commando: node id must be a 33-byte compressed key"},
      {"", *key, "commando: empty host"},
      {"127.0.0.1:", *key, "commando: invalid host 127.0.0.1:"},
      {"[::1", *key, "commando: invalid host [::1"},
      {"http://127.0.0.1:9735", *key, "commando: invalid host http://127.0.0.1:9735"},
      {"127.0.0.1:9735/x", *key, "commando: invalid host 127.0.0.1:9735/x"},
      {"127.0.0.1:0", *key, "commando: invalid host 127.0.0.1:0"},
      {"127.0.0.1:65536", *key, "commando: invalid host 127.0.0.1:65536"},
      {"127.0.0.1:97a", *key, "commando: invalid host 127.0.0.1:97a"},
      {"[::1]:x", *key, "commando: invalid host [::1]:x"},
      // User information is refused before anything resolves it, and never echoed.
      {"user:s3cret@127.0.0.1:9735", *key,
       "commando: invalid host: give host:port, without user name, password, scheme or path"},
      {"s3cret@node.example", *key,
       "commando: invalid host: give host:port, without user name, password, scheme or path"},
      {"node example:1", *key,
       "commando: invalid host: give host:port, without user name, password, scheme or path"},
  };
  for (const auto& c : cases) {
    auto e = commandoCall(c.host, c.key, "{}", 0, o);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, c.error);
  }
}

// Waits (bounded) until cond holds; the tests assert on the state reached.
template <class Cond>
bool eventually(Cond cond) {
  // Gives up after about 10 s (2000 waits of 5 ms). The condition is evaluated once more for the
  // result, so it must stay true once reached.
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
  return cond();
}

const std::vector<uint8_t> kSomeNode =
    *codec::hexDecode("028d7500dd4c12685d1f568b4c2b5048e8534b873319f3a8daa612b469132ec7f7");

// Calls to a listener that accepts and never speaks hold one socket each
// while they wait, nothing more; a host holding all its slots is refused at
// once. Closing the listener resets the waiting connections.
TEST(CommandoClientNoPeer, HangingCallsHoldOneDescriptorEachAndTheHostIsBounded) {
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string host = "127.0.0.1:" + silent.port();
  CommandoOptions o;
  o.connectTimeout = 60s;
  // The shared loop's own descriptors exist before counting.
  {
    hg::testing::SilentListener gone;
    std::string port = gone.port();
    gone.close();
    // The refused call still creates the event loop, a static that keeps its descriptors open.
    // Without it, a run of this test alone would count them as belonging to the calls.
    ASSERT_FALSE(commandoCall("127.0.0.1:" + port, kSomeNode, "{}", 0, o));
  }
  constexpr std::size_t kCalls = 6;  // within the listener's backlog
  exec::addressCalls().setLimit(kCalls);
  const std::size_t before = hg::testing::openDescriptors();
  std::vector<std::thread> calls;
  // Sized before the threads start, so each writes its own element and nothing is reallocated; the
  // elements are read after the joins.
  std::vector<std::string> errors(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      auto r = commandoCall(host, kSomeNode, "{}", 0, o);
      errors[i] = r ? "answered" : r.error().text;
    });
  bool reached = eventually([&] { return hg::testing::openDescriptors() >= before + kCalls; });
  EXPECT_TRUE(reached);
  // The wait above accepts more than the expected count, so this equality is what catches a call
  // holding a second descriptor.
  EXPECT_EQ(hg::testing::openDescriptors(), before + kCalls);
  EXPECT_EQ(exec::addressCalls().held("127.0.0.1"), kCalls);

  // The share is taken before the socket is opened, so this seventh call fails without adding to
  // the descriptor count.
  auto refused = commandoCall(host, kSomeNode, "{}", 0, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "dial tcp " + host + ": too many calls to this address in flight");
  EXPECT_EQ(hg::testing::openDescriptors(), before + kCalls);

  // Every call is past its connect and waits for act two (act one is 50
  // bytes) before the peer goes away.
  EXPECT_TRUE(eventually([&] { return silent.peersThatSent(50) == kCalls; }));
  // Closing any earlier could end a call in its connect or write, with a different text from the
  // one expected below.
  silent.close();
  for (auto& t : calls) t.join();
  exec::addressCalls().setLimit(exec::kAddressCalls);
  for (const auto& e : errors) EXPECT_EQ(e, "noise: act two read failed: read: Connection reset by peer");
  EXPECT_EQ(hg::testing::openDescriptors(), before - 1);  // the listener's own is closed too
  EXPECT_EQ(exec::addressCalls().held("127.0.0.1"), 0u);
}

// A call made under a request's token ends when the token fires.
TEST(CommandoClientNoPeer, CancelledRequestStopsWaiting) {
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string host = "127.0.0.1:" + silent.port();
  auto token = std::make_shared<exec::CancelToken>();
  std::string error;
  std::thread call([&] {
    // commandoCall picks up the current token of the thread it runs on, so the scope has to be
    // opened inside this thread.
    exec::CancelScope scope(token);
    CommandoOptions o;
    o.connectTimeout = 60s;
    auto r = commandoCall(host, kSomeNode, "{}", 0, o);
    error = r ? "answered" : r.error().text;
  });
  // The share is taken in connect, after the early check for a token that has already fired, so
  // the cancel arrives while the call is under way.
  ASSERT_TRUE(eventually([&] { return exec::addressCalls().held("127.0.0.1") == 1; }));
  token->cancel();
  call.join();
  EXPECT_EQ(error, "request canceled: the client went away");
}

TEST(CommandoClientNoPeer, AllowAddressSeesTheAddressConnectedTo) {
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  std::vector<std::string> seen;
  CommandoOptions o;
  o.connectTimeout = 300ms;
  o.allowAddress = [&](const boost::asio::ip::address& a) {
    seen.push_back(a.to_string());
    return false;
  };
  auto r = commandoCall("localhost:" + silent.port(), kSomeNode, "{}", 0, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "dial tcp localhost:" + silent.port() + ": address not allowed");
  // Every address the name resolves to, in the resolver's order.
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  std::vector<std::string> resolved;
  for (const auto& e : resolver.resolve("localhost", silent.port()))
    resolved.push_back(e.endpoint().address().to_string());
  ASSERT_FALSE(resolved.empty());
  // localhost may resolve to IPv4, IPv6 or both, so the expected list is resolved here rather than
  // written out. Equality means each address was asked about once, in order, even after earlier
  // ones were refused.
  EXPECT_EQ(seen, resolved);

  o.allowAddress = [](const boost::asio::ip::address& a) { return a.is_v4(); };
  auto allowed = commandoCall("127.0.0.1:" + silent.port(), kSomeNode, "{}", 0, o);
  ASSERT_FALSE(allowed);
  EXPECT_TRUE(allowed.error().isTimeout());  // connected, then the silent peer
}

}  // namespace
}  // namespace hg::ln
