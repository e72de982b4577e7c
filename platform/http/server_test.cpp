#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/exec/cancel.h"
#include "platform/http/cors.h"
#include "platform/http/router.h"

namespace hg::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A blocking loopback client with a generous receive deadline.
struct Client {
  net::io_context ioc;
  tcp::socket sock{ioc};
  boost::beast::flat_buffer buf;

  explicit Client(unsigned short port) {
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& s) { net::write(sock, net::buffer(s)); }
  bhttp::response<bhttp::string_body> read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    p.body_limit(64u << 20);
    bhttp::read(sock, buf, p);
    return p.release();
  }
  bhttp::response<bhttp::string_body> get(const std::string& method, const std::string& path,
                                          const std::string& extra = "") {
    send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    return read(method == "HEAD");
  }
  // True when the server closed the connection (no more bytes come).
  bool closedByPeer() {
    char c;
    boost::system::error_code ec;
    std::size_t n = sock.read_some(net::buffer(&c, 1), ec);
    return n == 0 && (ec == net::error::eof || ec == net::error::connection_reset);
  }
};

struct Fixture {
  Router router;
  std::promise<void> releaseSlow;
  std::shared_future<void> slowGate = releaseSlow.get_future().share();
  std::atomic<int> slowCalls{0};
  std::promise<void> slowEntered;  // the first /slow handler runs
  std::atomic<int> hooks{0};
  std::promise<void> hookRan;
  std::atomic<bool> bigWritten{false};
  std::promise<bool> goneSeen;  // whether /untilGone saw its client go
  // A body larger than a socket buffer, so its write takes several rounds.
  std::shared_ptr<const std::string> sharedBody =
      std::make_shared<const std::string>(std::string(3u << 20, 's') + "end");
  std::unique_ptr<Server> server;
  std::thread runner;

  explicit Fixture(ServerOptions opt = {}) {
    router.handle("/json", [this](ResponseWriter& w, const Request&) {
      w.write("{\"status\":\"OK\"}");
      w.afterWrite([this] {
        if (hooks.fetch_add(1) == 0) hookRan.set_value();
      });
    });
    router.handle("/shared", [this](ResponseWriter& w, const Request& r) {
      w.write(sharedBody);
      if (r.query("more") == "1") w.write("+more");
    });
    router.handle("/echo", [](ResponseWriter& w, const Request& r) {
      w.setHeader("Content-Type", "text/plain");
      w.write(r.method + " " + r.path + " " + r.query("q") + " " + r.body);
    });
    router.handle("/form", [](ResponseWriter& w, const Request& r) {
      // The server parsed the fields once; every read shares them.
      w.write(std::string(r.parsed ? "parsed " : "unparsed ") + r.formValue("a") + " " +
              std::to_string(r.formFields().size() + r.queryFields().size()));
    });
    router.handle("/big", [this](ResponseWriter& w, const Request&) {
      w.write(std::string(64u << 20, 'x'));
      w.afterWrite([this] { bigWritten.store(true); });
    });
    router.handle("/after-big", [this](ResponseWriter& w, const Request&) {
      w.write(bigWritten.load() ? "big was written" : "big not yet written");
    });
    router.handle("/slow", [this](ResponseWriter& w, const Request&) {
      if (slowCalls.fetch_add(1) == 0) slowEntered.set_value();
      slowGate.wait();
      w.write("slow done");
      w.afterWrite([this] {
        if (hooks.fetch_add(1) == 0) hookRan.set_value();
      });
    }).mayBlock();
    router.handle("/untilGone", [this](ResponseWriter& w, const Request&) {
      auto fired = std::make_shared<std::promise<void>>();
      auto registration = exec::CancelToken::onCancel(exec::currentCancel(), [fired] { fired->set_value(); });
      goneSeen.set_value(fired->get_future().wait_for(20s) == std::future_status::ready);
      w.write("still here");
    }).mayBlock();
    router.handle("/throw", [](ResponseWriter& w, const Request&) {
      w.write("partial");
      throw std::runtime_error("boom");
    }).mayBlock();
    server = std::make_unique<Server>(cors::wrap(router.dispatcher()), opt);
    auto l = server->listen("127.0.0.1", "0");
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().text);
    runner = std::thread([this] { server->run(2); });
  }
  ~Fixture() {
    try {
      releaseSlow.set_value();
    } catch (...) {
    }
    server->stop();
    if (runner.joinable()) runner.join();
    server.reset();
  }
  unsigned short port() const { return server->port(); }
};

TEST(Server, KeepAliveHeadSniffAndHooks) {
  Fixture f;
  Client c(f.port());
  auto r1 = c.get("GET", "/json");
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "{\"status\":\"OK\"}");
  EXPECT_EQ(r1[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r1[bhttp::field::content_length], "15");
  EXPECT_EQ(r1[bhttp::field::vary], "Origin");
  EXPECT_TRUE(r1[bhttp::field::date].ends_with(" GMT"));
  EXPECT_EQ(f.hookRan.get_future().wait_for(20s), std::future_status::ready);

  // Same connection: HEAD carries the length but no body, then more requests.
  auto r2 = c.get("HEAD", "/json");
  EXPECT_EQ(r2.result_int(), 200);
  EXPECT_EQ(r2[bhttp::field::content_length], "15");
  EXPECT_EQ(r2.body(), "");
  auto r3 = c.get("GET", "/echo?q=a+b");
  EXPECT_EQ(r3.body(), "GET /echo a b ");
  EXPECT_EQ(r3[bhttp::field::content_type], "text/plain");
}

// A shared body goes out whole after the head, on GET only, unchanged for
// the next answer; a write after it answers the shared bytes and the rest.
TEST(Server, SharedBodyWrittenWholeAndLeftUnchanged) {
  Fixture f;
  const std::string expected = *f.sharedBody;
  Client c(f.port());
  for (int round = 0; round < 2; ++round) {
    auto r = c.get("GET", "/shared");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r[bhttp::field::content_length], std::to_string(expected.size()));
    EXPECT_EQ(r.body(), expected);
  }
  auto head = c.get("HEAD", "/shared");
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(expected.size()));
  EXPECT_EQ(head.body(), "");
  auto more = c.get("GET", "/shared?more=1");
  EXPECT_EQ(more.body(), expected + "+more");
  EXPECT_EQ(*f.sharedBody, expected);
}

TEST(Server, BodiesErrorsAndThrowingHandler) {
  Fixture f;
  {
    Client c(f.port());
    c.send("POST /echo?q=x%20y HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    auto r = c.read();
    EXPECT_EQ(r.body(), "POST /echo x y hello");
    c.send("PUT /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(c.read().body(), "PUT /echo  abc");
    auto t = c.get("GET", "/throw");
    EXPECT_EQ(t.result_int(), 500);
    EXPECT_EQ(t.body(), "Internal Server Error\n");
    EXPECT_EQ(c.get("GET", "/json").result_int(), 200);  // still usable
    EXPECT_EQ(c.get("GET", "/nowhere").body(), "404 page not found\n");
  }
  struct Case {
    std::string name, raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"too large", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11534336\r\n\r\n", 413},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"missing host", "GET /json HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Client c(f.port());
    c.send(cs.raw);
    auto r = c.read();
    EXPECT_EQ(r.result_int(), cs.status);
    EXPECT_EQ(r[bhttp::field::connection], "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// A body is framed by a final "chunked" coding or by Content-Length only;
// anything else is refused and the connection closed, so a body can never
// be read as a request of its own.
TEST(Server, RefusesTransferEncodingsThatDoNotEndInChunked) {
  Fixture f;
  const std::string smuggled = "GET /json HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name, te;
  };
  const std::vector<Case> cases = {
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"gzip alone", "Transfer-Encoding: gzip\r\n"},
      {"empty", "Transfer-Encoding: \r\n"},
      {"second field after chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"},
      {"with content length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Client c(f.port());
    c.send("POST /echo HTTP/1.1\r\nHost: h\r\n" + cs.te + "\r\n" + smuggled);
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 400);
    EXPECT_EQ(r[bhttp::field::connection], "close");
    EXPECT_TRUE(c.closedByPeer());  // the would-be second request gets no answer
  }
  // Codings that end in "chunked" are read as chunked bodies.
  for (std::string te : {"Transfer-Encoding: Chunked\r\n", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(te);
    Client c(f.port());
    c.send("POST /echo HTTP/1.1\r\nHost: h\r\n" + te + "\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(c.read().body(), "POST /echo  abc");
  }
}

// Beast stores a header field of up to 65,533 bytes; a longer one is
// answered 431 and closed (it used to throw past the session).
TEST(Server, LongHeaderFieldAnswered431) {
  Fixture f;
  struct Case {
    std::string name, header;
    int status;
  };
  const std::vector<Case> cases = {
      {"value at the limit", "X-Long: " + std::string(65533, 'v') + "\r\n", 200},
      {"value one over", "X-Long: " + std::string(65534, 'v') + "\r\n", 431},
      {"value of 70000", "X-Long: " + std::string(70000, 'v') + "\r\n", 431},
      {"name of 70000", std::string(70000, 'n') + ": v\r\n", 431},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Client c(f.port());
    c.send("GET /json HTTP/1.1\r\nHost: h\r\n" + cs.header + "\r\n");
    auto r = c.read();
    EXPECT_EQ(r.result_int(), cs.status);
    if (cs.status != 200) {
      EXPECT_EQ(r[bhttp::field::connection], "close");
      EXPECT_TRUE(c.closedByPeer());
    }
  }
  Client after(f.port());
  EXPECT_EQ(after.get("GET", "/json").result_int(), 200);
}

std::string pairs(std::size_t n) {
  std::string s = "a=1";
  for (std::size_t i = 1; i < n; ++i) s += "&k=v";
  return s;
}

std::string multipart(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  return s + "--B--\r\n";
}

// The query and the form are parsed once, before the handler, and a request
// with more than kMaxFields pairs in either is answered 400.
TEST(Server, FieldsParsedOnceAndBounded) {
  Fixture f;
  auto post = [](const std::string& type, const std::string& body, const std::string& query = "") {
    return "POST /form" + query + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string urlenc = "application/x-www-form-urlencoded";
  const std::string mp = "multipart/form-data; boundary=B";
  const std::string limit = std::to_string(kMaxFields);
  struct Case {
    std::string name, raw;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"query at the limit", "GET /form?" + pairs(kMaxFields) + " HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       "parsed 1 " + limit},
      {"query over", "GET /form?" + pairs(kMaxFields + 1) + " HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "400 Bad Request: too many fields\n"},
      {"form at the limit", post(urlenc, pairs(kMaxFields)), 200, "parsed 1 " + limit},
      {"form over", post(urlenc, pairs(kMaxFields + 1)), 400, "400 Bad Request: too many fields\n"},
      {"two million fields", post(urlenc, pairs(2'000'000)), 400, "400 Bad Request: too many fields\n"},
      {"multipart at the limit", post(mp, multipart(kMaxFields)), 200, "parsed 1 " + limit},
      {"multipart over", post(mp, multipart(kMaxFields + 1)), 400, "400 Bad Request: too many fields\n"},
      {"form and query each at the limit", post(urlenc, pairs(kMaxFields), "?" + pairs(kMaxFields)), 200,
       "parsed 1 " + std::to_string(2 * kMaxFields)},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Client c(f.port());
    c.send(cs.raw);
    auto r = c.read();
    EXPECT_EQ(r.result_int(), cs.status);
    EXPECT_EQ(r.body(), cs.body);
    EXPECT_EQ(c.get("GET", "/json").result_int(), 200);  // the connection stays usable
  }
}

// A pipelined request is read only once the answer before it has been
// written: a client that sends requests and never reads holds one answer.
TEST(Server, PipelinedRequestWaitsForPreviousAnswer) {
  Fixture f;
  Client c(f.port());
  c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /after-big HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body().size(), 64u << 20);
  EXPECT_EQ(c.read().body(), "big was written");
}

// Connections that wait in the listen queue when the server starts are
// taken together (one accept, then the rest without waiting for the event
// loop); each is served, with one io thread (which also accepts) and with
// several (beside the accepting thread).
TEST(Server, ServesEveryConnectionOfABurst) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    Router router;
    router.handle("/echo", [](ResponseWriter& w, const Request& r) { w.write(r.query("q")); });
    Server server(router.dispatcher());
    ASSERT_TRUE(server.listen("127.0.0.1", "0").has_value());
    constexpr int n = 150;  // more than one batch
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<Client>(server.port()));
      clients.back()->send("GET /echo?q=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    std::thread runner([&] { server.run(threads); });
    struct Stop {
      Server& s;
      std::thread& t;
      ~Stop() {
        s.stop();
        t.join();
      }
    } stop{server, runner};
    for (int i = 0; i < n; ++i) EXPECT_EQ(clients[i]->read().body(), std::to_string(i));
  }
}

TEST(Server, SlowBlockingHandlerDoesNotDelayFastOne) {
  Fixture f;
  Client slow(f.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  Client fast(f.port());
  EXPECT_EQ(fast.get("GET", "/json").result_int(), 200);  // answered while /slow still waits
  f.releaseSlow.set_value();
  EXPECT_EQ(slow.read().body(), "slow done");
}

// A stop that ends run() while a blocking handler still runs leaves that
// handler counted until it returns: what it uses must stay until then.
TEST(Server, BlockingHandlersAreCountedUntilTheyReturn) {
  Fixture f;
  Client c(f.port());
  c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  f.slowEntered.get_future().wait();
  EXPECT_EQ(f.server->shutdown(0ms), 1u);
  f.runner.join();  // run() has ended
  EXPECT_EQ(f.server->handlersRunning(), 1u);
  f.releaseSlow.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 20s;  // a failure bound only
  while (f.server->handlersRunning() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.server->handlersRunning(), 0u);
}

// A client that closes its connection while its blocking handler waits
// fires the handler's token.
TEST(Server, ClientThatLeavesCancelsItsHandlersWaits) {
  Fixture f;
  {
    Client c(f.port());
    c.send("GET /untilGone HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  EXPECT_TRUE(f.goneSeen.get_future().get());
}

TEST(Server, TimeOutsCutStalledClientsAndDropLateAnswers) {
  ServerOptions opt;
  opt.readTimeout = 300ms;
  opt.writeTimeout = 300ms;
  Fixture f(opt);
  {
    Client c(f.port());
    c.send("GET /json HTTP/1.1\r\nHost: h\r\n");  // headers never end
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(f.port());
    c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer());  // no answer within the write time-out
    f.releaseSlow.set_value();
    // The late answer is dropped, but its hook still runs.
    EXPECT_EQ(f.hookRan.get_future().wait_for(20s), std::future_status::ready);
  }
}

// The time-outs of a connection's later requests count from those requests,
// not from the first one: an idle keep-alive connection is cut, and a late
// answer to a later request is dropped.
TEST(Server, TimeOutsHoldForLaterRequestsOfAConnection) {
  ServerOptions opt;
  opt.readTimeout = 300ms;
  opt.writeTimeout = 300ms;
  Fixture f(opt);
  {
    Client c(f.port());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.get("GET", "/echo").result_int(), 200);
    EXPECT_TRUE(c.closedByPeer());  // idle after its answers
  }
  {
    Client c(f.port());
    EXPECT_EQ(c.get("GET", "/echo").result_int(), 200);
    c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer());  // no answer within the write time-out
  }
}

TEST(Server, ListenReportsTakenPort) {
  Fixture f;
  Server other([](Request&) { return Dispatch{}; });
  auto r = other.listen("127.0.0.1", std::to_string(f.port()));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("already in use"), std::string::npos) << r.error().text;
  EXPECT_TRUE(raiseOpenFileLimit().has_value());
}

// An IPv6 host listens in bare and bracketed form; a bracket that does not
// close is no address.
TEST(Server, ListensOnBracketedIPv6) {
  {
    net::io_context probe;
    tcp::socket s(probe);
    boost::system::error_code ec;
    s.open(tcp::v6(), ec);
    if (!ec) s.bind(tcp::endpoint(net::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  }
  for (std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    Router router;
    router.handle("/json", [](ResponseWriter& w, const Request&) { w.write("{}"); });
    Server server(router.dispatcher());
    auto l = server.listen(host, "0");
    ASSERT_TRUE(l.has_value()) << l.error().text;
    std::thread runner([&] { server.run(1); });
    net::io_context ioc;
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(net::ip::make_address("::1"), server.port()), ec);
    EXPECT_FALSE(ec) << ec.message();
    if (!ec) {
      net::write(sock, net::buffer(std::string("GET /json HTTP/1.1\r\nHost: [::1]\r\n\r\n")));
      boost::beast::flat_buffer buf;
      bhttp::response<bhttp::string_body> res;
      bhttp::read(sock, buf, res);
      EXPECT_EQ(res.body(), "{}");
    }
    server.stop();
    runner.join();
  }
  Server bad([](Request&) { return Dispatch{}; });
  EXPECT_FALSE(bad.listen("[::1", "0").has_value());
}

// curl as an independent client: two requests share one connection.
TEST(Server, CurlReusesConnection) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
  Fixture f;
  std::string url = "http://127.0.0.1:" + std::to_string(f.port()) + "/json";
  std::string cmd = "curl -sv --max-time 20 " + url + " " + url + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  std::size_t first = out.find("{\"status\":\"OK\"}");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("{\"status\":\"OK\"}", first + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace hg::http
