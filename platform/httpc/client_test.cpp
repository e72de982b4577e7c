#include "platform/httpc/client.h"

#include "platform/httpc/await.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <atomic>
#include <fstream>
#include <sstream>
#include <future>
#include <optional>
#include <thread>

#include "platform/exec/cancel.h"
#include "platform/exec/shares.h"

#include <netinet/in.h>

#include "platform/base/netaddr.h"
#include "platform/base/text.h"
#include "tests/support/node_peer.h"

using namespace hg;
using namespace hg::httpc;
using nlohmann::json;

namespace {

const std::string kNode = HG_NODE_DIR;

class HttpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = hg::testing::tempDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(hg::testing::makeSelfSignedCert(dir_, "a"));
    ASSERT_TRUE(hg::testing::makeSelfSignedCert(dir_, "b"));
    plain_ = new hg::testing::NodePeer;
    tls_ = new hg::testing::NodePeer;
    socks_ = new hg::testing::NodePeer;
    ASSERT_TRUE(plain_->start(kNode + "/https-test-server.mjs"));
    ASSERT_TRUE(tls_->start(kNode + "/https-test-server.mjs", {"--cert", dir_ + "/a.pem", "--key", dir_ + "/a.key"}));
    ASSERT_TRUE(socks_->start(kNode + "/socks5.mjs"));
    plainPort_ = json::parse(plain_->line())["port"].get<int>();
    tlsPort_ = json::parse(tls_->line())["port"].get<int>();
    socksPort_ = json::parse(socks_->line())["port"].get<int>();
    controlPort_ = json::parse(socks_->line())["control"].get<int>();
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete socks_;
    std::filesystem::remove_all(dir_);
  }
  static std::string plain(const std::string& path) { return "http://127.0.0.1:" + std::to_string(plainPort_) + path; }
  static std::string tls(const std::string& path) { return "https://127.0.0.1:" + std::to_string(tlsPort_) + path; }

  static inline std::string dir_;
  static inline hg::testing::NodePeer *plain_, *tls_, *socks_;
  static inline int plainPort_, tlsPort_, socksPort_, controlPort_;
};

TEST_F(HttpcTest, PostSendsExactlyTheGivenHeadersAndBody) {
  Request r;
  r.method = "POST";
  r.url = plain("/echo");
  r.headers = {{"Grpc-Metadata-Macaroon", "0201abcd"}};
  r.body = std::string(3000, 'b');  // large enough that curl would add Expect
  auto resp = perform(r);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header("x-final"), "1");
  auto echo = json::parse(resp->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], r.body);
  std::map<std::string, std::string> got;
  for (auto& h : echo["headers"]) got[h[0].get<std::string>()] = h[1].get<std::string>();
  EXPECT_EQ(got["Grpc-Metadata-Macaroon"], "0201abcd");
  EXPECT_EQ(got["Content-Length"], "3000");
  EXPECT_EQ(got.count("Content-Type"), 0u);
  EXPECT_EQ(got.count("Expect"), 0u);
}

TEST_F(HttpcTest, RedirectKeepsOnlyTheFinalAnswersHeaders) {
  Request r;
  r.url = plain("/redirect?to=/echo");
  auto resp = perform(r);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header("X-Final"), "1");
  EXPECT_EQ(resp->header("X-Hop"), "");
  r.followRedirects = false;
  resp = perform(r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header("X-Hop"), "1");
}

TEST_F(HttpcTest, TlsModes) {
  std::string pemA = hg::testing::readFile(dir_ + "/a.pem");
  std::string pemB = hg::testing::readFile(dir_ + "/b.pem");
  struct Case {
    const char* name;
    Tls tls;
    std::string pem;
    bool ok;
  } cases[] = {
      {"no verification", Tls::NoVerify, "", true},
      {"its own certificate as root", Tls::CustomRoots, pemA, true},
      {"another certificate as root", Tls::CustomRoots, pemB, false},
      {"system roots", Tls::VerifySystem, "", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = tls("/echo");
    r.tls = c.tls;
    r.caPem = c.pem;
    auto resp = perform(r);
    EXPECT_EQ(bool(resp), c.ok) << c.name << ": " << (resp ? "" : resp.error().text);
  }
  // The test-only override of the system roots.
  setSystemRootsFileForTesting(dir_ + "/a.pem");
  Request r;
  r.url = tls("/echo");
  auto trusted = perform(r);
  setSystemRootsFileForTesting("");
  EXPECT_TRUE(trusted) << trusted.error().text;
}

TEST_F(HttpcTest, Socks5ProxyResolvesOnionNames) {
  for (std::string scheme : {"socks5://", "socks5h://"}) {
    Request r;
    std::string host = scheme == "socks5://" ? "abcdefgh.onion" : "zyxwvuts.onion";
    r.url = "http://" + host + ":" + std::to_string(plainPort_) + "/echo";
    r.proxy = scheme + "127.0.0.1:" + std::to_string(socksPort_);
    auto resp = perform(r);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    Request c;
    c.url = "http://127.0.0.1:" + std::to_string(controlPort_) + "/__requests";
    auto seen = perform(c);
    ASSERT_TRUE(seen);
    auto list = json::parse(seen->body);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back()["atyp"], 3);
    EXPECT_EQ(list.back()["host"], host);
  }
}

// The address rule is checked on each address actually connected to: a
// name that resolves inward and a redirect to a refused address both fail
// before anything is sent there; the proxy's own connection is not checked.
TEST_F(HttpcTest, AddressRuleCheckedOnConnectedAddresses) {
  auto onlyPort = [](int port) {
    return [port](const sockaddr* sa, socklen_t) {
      if (sa->sa_family != AF_INET) return false;
      return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port) == port;
    };
  };
  using Allow = std::function<bool(const sockaddr*, socklen_t)>;
  const std::string plainPort = std::to_string(plainPort_);
  struct Case {
    std::string name, url;
    Allow allow;
    std::string error;  // "" for success
  } cases[] = {
      {"loopback literal", plain("/echo"), netaddr::isPublic,
       "Get \"" + plain("/echo") + "\": destination address not allowed"},
      {"name resolving to loopback", "http://localhost:" + plainPort + "/echo", netaddr::isPublic,
       "Get \"http://localhost:" + plainPort + "/echo\": destination address not allowed"},
      {"allowed address", plain("/echo"), onlyPort(plainPort_), ""},
      {"redirect to a refused address", plain("/redirect?to=" + tls("/echo")), onlyPort(plainPort_),
       "Get \"" + plain("/redirect?to=" + tls("/echo")) + "\": destination address not allowed"},
      {"redirect to an allowed address", plain("/redirect?to=/echo"), onlyPort(plainPort_), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.url = c.url;
    r.tls = Tls::NoVerify;
    r.allowAddress = c.allow;
    auto resp = perform(r);
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().text;
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text, c.error);
    }
  }
  Request viaProxy;
  viaProxy.url = "http://exempt.onion:" + plainPort + "/echo";
  viaProxy.proxy = "socks5://127.0.0.1:" + std::to_string(socksPort_);
  viaProxy.allowAddress = netaddr::isPublic;
  auto resp = perform(viaProxy);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->status, 200);
}

TEST_F(HttpcTest, OnlyHttpAndHttpsAreEverOpened) {
  struct Case {
    std::string url;
    std::string inText;
  } cases[] = {
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"gopher://127.0.0.1:" + std::to_string(plainPort_) + "/", "unsupported protocol scheme \"gopher\""},
      {"127.0.0.1:" + std::to_string(plainPort_) + "/echo", "unsupported protocol scheme"},
      {plain("/redirect?to=file:///etc/passwd"), "Unsupported protocol"},
      {plain("/redirect?to=gopher://127.0.0.1/"), "Unsupported protocol"},
      {plain("/echo\r\nX-Injected: 1"), "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    auto resp = perform(r);
    ASSERT_FALSE(resp) << c.url;
    EXPECT_NE(resp.error().text.find(c.inText), std::string::npos) << resp.error().text;
    EXPECT_TRUE(resp.error().text.starts_with("Get \"")) << resp.error().text;
    EXPECT_EQ(resp.error().text.find('\r'), std::string::npos);
    EXPECT_EQ(resp.error().text.find('\n'), std::string::npos);
  }
}

// Header values are user input (keys, macaroons): one with a line break
// would add header lines of its own, so the request is refused unsent, and
// the text names the header but not its value.
TEST_F(HttpcTest, HeadersThatWouldSplitAreRefused) {
  struct Case {
    std::string name, value, inText;
  } cases[] = {
      {"X-Api-Key", "secret\r\nX-Injected: 1", "invalid header field value for \"X-Api-Key\""},
      {"X-Api-Key", "secret\nX-Injected: 1", "invalid header field value for \"X-Api-Key\""},
      {"X-Access", std::string("sec\0ret", 7), "invalid header field value for \"X-Access\""},
      {"X-Bad Name", "v", "invalid header field name \"X-Bad Name\""},
      {"X-Api-Key\r\nX-Injected", "v", "invalid header field name \"X-Api-Key\\r\\nX-Injected\""},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "POST";
    r.url = plain("/echo");
    r.headers = {{c.name, c.value}};
    auto resp = perform(r);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().text, "Post \"" + r.url + "\": " + c.inText);
    EXPECT_EQ(resp.error().text.find("secret"), std::string::npos);
  }
  // A tab is allowed inside a value.
  Request ok;
  ok.url = plain("/echo");
  ok.headers = {{"X-Api-Key", "a\tb"}};
  auto resp = perform(ok);
  ASSERT_TRUE(resp) << resp.error().text;
}

TEST_F(HttpcTest, MaxBodyIsEnforced) {
  Request r;
  r.maxBody = 1000;
  r.url = plain("/big?n=1000");
  auto ok = perform(r);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.size(), 1000u);
  r.url = plain("/big?n=1001");
  auto big = perform(r);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text.find("larger than 1000 bytes"), std::string::npos) << big.error().text;
}

// A budget shared by requests counts each answer's bytes until the answer is
// gone; a request that would pass it fails and gives back what it took.
TEST_F(HttpcTest, BodyBudgetIsSharedUntilTheAnswerIsGone) {
  struct Case {
    std::size_t alreadyHeld;  // bytes of an earlier answer still alive
    std::size_t size;
    bool fits;
  };
  for (const auto& c : std::vector<Case>{{0, 1000, true}, {0, 1001, false}, {600, 400, true}, {600, 401, false}}) {
    auto budget = std::make_shared<BodyBudget>(1000);
    Request r;
    r.bodyBudget = budget;
    std::optional<Response> earlier;
    if (c.alreadyHeld) {
      r.url = plain("/big?n=" + std::to_string(c.alreadyHeld));
      auto e = perform(r);
      ASSERT_TRUE(e) << e.error().text;
      earlier = std::move(*e);
    }
    r.url = plain("/big?n=" + std::to_string(c.size));
    auto got = perform(r);
    ASSERT_EQ(got.has_value(), c.fits) << c.alreadyHeld << " + " << c.size;
    if (c.fits) {
      EXPECT_EQ(budget->held(), c.alreadyHeld + c.size);
      Response copy = *got;
      got = fail("dropped");
      EXPECT_EQ(budget->held(), c.alreadyHeld + c.size);  // the copy still holds it
    } else {
      EXPECT_EQ(got.error().text, "Get \"" + r.url + "\": too many answer bytes in flight");
    }
    EXPECT_EQ(budget->held(), c.alreadyHeld);
    earlier.reset();
    EXPECT_EQ(budget->held(), 0u);
  }
}

TEST_F(HttpcTest, ErrorsNameMethodAndUrl) {
  Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:1/v1/invoices";
  auto refused = perform(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Post \"http://127.0.0.1:1/v1/invoices\": Couldn't connect to server");
  EXPECT_FALSE(refused.error().isTimeout());

  // A password in the URL never reaches an error text.
  r.url = "http://user:s3cret@127.0.0.1:1/v1/invoices?x=@";
  auto withPassword = perform(r);
  ASSERT_FALSE(withPassword);
  EXPECT_EQ(withPassword.error().text,
            "Post \"http://user:xxxxx@127.0.0.1:1/v1/invoices?x=@\": Couldn't connect to server");

  Request h;
  h.url = plain("/hang");
  h.timeout = std::chrono::milliseconds(300);
  auto hung = perform(h);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().isTimeout());
  EXPECT_TRUE(hung.error().text.starts_with("Get \"" + h.url + "\": ")) << hung.error().text;
}

// A pool's requests reuse its connection; other requests never do.
TEST_F(HttpcTest, ConnectionsAreReusedOnlyWithinAPool) {
  auto peerPort = [](const std::shared_ptr<ConnectionPool>& pool) {
    Request r;
    r.url = plain("/echo");
    r.pool = pool;
    auto resp = perform(r);
    return resp ? json::parse(resp->body)["peerPort"].get<int>() : -1;
  };
  auto a = newConnectionPool();
  auto b = newConnectionPool();
  int a1 = peerPort(a), a2 = peerPort(a), b1 = peerPort(b);
  int n1 = peerPort(nullptr), n2 = peerPort(nullptr);
  ASSERT_GT(a1, 0);
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b1);
  EXPECT_NE(n1, n2);
  EXPECT_NE(n1, a1);
  a.reset();  // freed by the engine once unused
  b.reset();
  EXPECT_GT(peerPort(newConnectionPool()), 0);
}

TEST_F(HttpcTest, AsyncRequestsRunSideBySide) {
  // A hanging request does not hold up the others.
  std::promise<bool> hangDone;
  Request h;
  h.url = plain("/hang");
  h.timeout = std::chrono::milliseconds(20000);
  performAsync(h, [&](Result<Response> r) { hangDone.set_value(bool(r)); });
  constexpr int kN = 20;
  std::atomic<int> ok{0};
  std::promise<void> all;
  std::atomic<int> left{kN};
  for (int i = 0; i < kN; i++) {
    Request r;
    r.method = "POST";
    r.url = plain("/echo");
    r.body = std::to_string(i);
    performAsync(r, [&, i](Result<Response> resp) {
      if (resp && json::parse(resp->body)["body"] == std::to_string(i)) ok++;
      if (--left == 0) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_EQ(ok.load(), kN);
  // End the hanging server connection so the pending request completes.
  plain_->stop();
  EXPECT_FALSE(hangDone.get_future().get());
  ASSERT_TRUE(plain_->start(kNode + "/https-test-server.mjs"));
  plainPort_ = json::parse(plain_->line())["port"].get<int>();
}

// Blocking calls to a host that accepts and never answers hold one socket
// each while they wait; once the host holds all its slots the next call is
// refused at once. The host is the one connected to, whatever the URL's user
// information says.
// Connections of this process to 127.0.0.1:port that the kernel holds as
// established (/proc/net/tcp, state 01).
std::size_t establishedTo(const std::string& port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(std::stoul(port)));
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::size_t n = 0;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == std::string("0100007F") + want && state == "01") ++n;
  }
  return n;
}

TEST(Httpc, HangingCallsHoldOneDescriptorEachAndTheHostIsBounded) {
  {
    hg::testing::SilentListener gone;  // starts the engines before counting
    std::string port = gone.port();
    gone.close();
    Request r;
    r.url = "http://127.0.0.1:" + port + "/";
    ASSERT_FALSE(perform(r));
  }
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string hostPort = "127.0.0.1:" + silent.port();
  const std::string url = "http://user:pw@" + hostPort + "/x";
  constexpr std::size_t kCalls = 6;  // within the listener's backlog
  hg::exec::addressCalls().setLimit(kCalls);
  const std::size_t before = hg::testing::openDescriptors();
  std::vector<std::thread> calls;
  std::vector<std::string> errors(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      Request r;
      r.url = url;
      r.timeout = std::chrono::seconds(60);
      auto res = perform(r);
      errors[i] = res ? "answered" : res.error().text;
    });
  // Every call connected (not merely its socket open), so that closing the
  // listener ends each one the same way.
  for (int i = 0; i < 2000 && establishedTo(silent.port()) < kCalls; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(hg::testing::openDescriptors(), before + kCalls);
  EXPECT_EQ(hg::exec::addressCalls().held("127.0.0.1"), kCalls);

  Request extra;
  extra.url = url;
  auto refused = perform(extra);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Get \"http://user:xxxxx@" + hostPort + "/x\": too many calls to this address in flight");

  silent.close();
  for (auto& t : calls) t.join();
  hg::exec::addressCalls().setLimit(hg::exec::kAddressCalls);
  for (const auto& e : errors)
    EXPECT_EQ(e, "Get \"http://user:xxxxx@" + hostPort + "/x\": Failure when receiving data from the peer");
  // A call's share and socket are released by the engine just after its
  // answer is handed over: wait for that, bounded.
  for (int i = 0; i < 2000 && hg::exec::addressCalls().held("127.0.0.1") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(hg::exec::addressCalls().held("127.0.0.1"), 0u);
  for (int i = 0; i < 2000 && hg::testing::openDescriptors() != before - 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(hg::testing::openDescriptors(), before - 1);  // the listener's own is closed too
}

// The bound is the machine connected to, not the URL's text: other ports,
// other spellings of the address and its IPv4-mapped form all share the
// share of the call already waiting there.
TEST(Httpc, UrlsThatReachOneMachineShareOneBound) {
  hg::testing::SilentListener first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  hg::exec::addressCalls().setLimit(1);
  auto token = std::make_shared<hg::exec::CancelToken>();
  std::promise<std::string> waited;
  Request hanging;
  hanging.url = "http://127.0.0.1:" + first.port() + "/";
  hanging.timeout = std::chrono::seconds(60);
  boost::asio::io_context ioc{1};
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await fetch(hanging, token);
        waited.set_value(r ? "answered" : r.error().text);
      },
      boost::asio::detached);
  std::thread loop([&] { ioc.run(); });
  for (int i = 0; i < 2000 && hg::exec::addressCalls().held("127.0.0.1") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(hg::exec::addressCalls().held("127.0.0.1"), 1u);
  const std::string urls[] = {
      "http://127.0.0.1:" + second.port() + "/",
      "http://127.1:" + second.port() + "/",
      "http://[::ffff:127.0.0.1]:" + second.port() + "/",
  };
  for (const std::string& url : urls) {
    Request r;
    r.url = url;
    r.timeout = std::chrono::seconds(60);
    auto res = perform(r);
    ASSERT_FALSE(res) << url;
    EXPECT_EQ(res.error().text, "Get \"" + url + "\": too many calls to this address in flight");
  }
  token->cancel();
  loop.join();
  hg::exec::addressCalls().setLimit(hg::exec::kAddressCalls);
  EXPECT_EQ(waited.get_future().get(), "Get \"" + hanging.url + "\": request canceled: the client went away");
  // The engine thread gives the share back just after the answer.
  for (int i = 0; i < 2000 && hg::exec::addressCalls().held("127.0.0.1") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(hg::exec::addressCalls().held("127.0.0.1"), 0u);
}

// A blocking call made under a request's token ends when the token fires
// (its client went away), not when the silent host would have answered.
TEST(Httpc, CancelledRequestStopsWaiting) {
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string hostPort = "127.0.0.1:" + silent.port();
  auto token = std::make_shared<hg::exec::CancelToken>();
  std::string error;
  std::thread call([&] {
    hg::exec::CancelScope scope(token);
    Request r;
    r.url = "http://" + hostPort + "/";
    r.timeout = std::chrono::seconds(60);
    auto res = perform(r);
    error = res ? "answered" : res.error().text;
  });
  for (int i = 0; i < 2000 && hg::exec::addressCalls().held("127.0.0.1") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  token->cancel();
  call.join();
  EXPECT_EQ(error, "Get \"http://" + hostPort + "/\": request canceled: the client went away");

  // Already gone: nothing is sent.
  hg::exec::CancelScope scope(token);
  Request r;
  r.url = "http://" + hostPort + "/";
  auto res = perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "Get \"http://" + hostPort + "/\": request canceled: the client went away");
}

// The awaitable form: answered like perform(), and ended at once by its
// token, before or while it waits, holding no thread meanwhile.
TEST(Httpc, AwaitedCallsAnswerAndStopWhenCancelled) {
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string url = "http://127.0.0.1:" + silent.port() + "/";
  const std::string cancelled = "Get \"" + url + "\": request canceled: the client went away";
  struct Case {
    const char* name;
    bool cancelBefore;
  } cases[] = {{"cancelled while waiting", false}, {"cancelled before", true}};
  for (const Case& c : cases) {
    boost::asio::io_context ioc{1};
    auto token = std::make_shared<hg::exec::CancelToken>();
    if (c.cancelBefore) token->cancel();
    std::string error;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          Request r;
          r.url = url;
          r.timeout = std::chrono::seconds(60);
          auto res = co_await fetch(r, token);
          error = res ? "answered" : res.error().text;
        },
        boost::asio::detached);
    // The loop runs the coroutine up to its wait; the token then ends it.
    ioc.poll();
    if (!c.cancelBefore) token->cancel();
    ioc.run();
    EXPECT_EQ(error, cancelled) << c.name;
  }
}

TEST(Httpc, CanonicalHeaderName) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"grpc-metadata-macaroon", "Grpc-Metadata-Macaroon"},
               {"Grpc-Metadata-macaroon", "Grpc-Metadata-Macaroon"},
               {"X-API-KEY", "X-Api-Key"},
               {"content-type", "Content-Type"},
               {"bad header", "bad header"},
               {"", ""}};
  for (auto& c : cases) EXPECT_EQ(text::canonicalHeaderName(c.in), c.out) << c.in;
}

}  // namespace
