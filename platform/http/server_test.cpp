#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/exec/await.h"
#include "platform/exec/cancel.h"
#include "platform/http/cors.h"
#include "platform/http/router.h"

namespace hg::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Suspends the calling coroutine until `complete` is called, from any
// thread, with the value it resumes with; `start` receives it.
// What completedLater hands the completion to.
using Starter = std::function<void(std::function<void(std::string)>)>;

net::awaitable<std::string> completedLater(Starter start) {
  auto initiate = [](auto handler, std::function<void(std::function<void(std::string)>)> begin) {
    exec::Resumer<decltype(handler)> resume(std::move(handler));
    begin([resume](std::string v) { resume(std::move(v)); });
  };
  return net::async_initiate<const net::use_awaitable_t<>&, void(std::string)>(initiate, net::use_awaitable,
                                                                               std::move(start));
}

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
  // Threads that complete asynchronous handlers; joined before the server
  // goes, so that no completion outlives the io context.
  std::mutex completersMu;
  std::vector<std::thread> completers;
  std::promise<void> releaseSlow;
  std::shared_future<void> slowGate = releaseSlow.get_future().share();
  std::atomic<int> slowCalls{0};
  std::promise<void> slowEntered;  // the first /slow handler runs
  std::atomic<int> hooks{0};
  std::promise<void> hookRan;
  std::atomic<bool> bigWritten{false};
  std::promise<bool> goneSeen;  // whether /untilGone saw its client go
  std::promise<std::string> lateAnswer;  // what /async-untilGone wrote once its client left
  std::promise<void> lateHook;           // its afterWrite hook ran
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
    // Answered from another thread, with the same bytes as /json.
    router.handleAsync("/async-json", [this](ResponseWriter& w, const Request&) -> net::awaitable<void> {
      Starter fromAnotherThread = [this](auto complete) {
        std::lock_guard lock(completersMu);
        completers.emplace_back([complete] { complete("{\"status\":\"OK\"}"); });
      };
      std::string body = co_await completedLater(std::move(fromAnotherThread));
      w.write(body);
      w.afterWrite([this] {
        if (hooks.fetch_add(1) == 0) hookRan.set_value();
      });
    });
    router.handleAsync("/async-throw", [](ResponseWriter& w, const Request&) -> net::awaitable<void> {
      w.write("partial");
      Starter atOnce = [](auto complete) { complete(""); };
      co_await completedLater(std::move(atOnce));
      throw std::runtime_error("boom");
    });
    // Waits until its client has gone, then answers all the same.
    router.handleAsync("/async-untilGone", [this](ResponseWriter& w, const Request& r) -> net::awaitable<void> {
      std::optional<exec::CancelToken::Registration> reg;
      Starter onCancel = [&](auto complete) {
        reg.emplace(exec::CancelToken::onCancel(r.cancel, [complete] { complete("client left"); }));
      };
      std::string why = co_await completedLater(std::move(onCancel));
      w.write("late: " + why);
      std::string written = w.body();
      w.afterWrite([this, written] {
        lateAnswer.set_value(written);
        lateHook.set_value();
      });
    });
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
    {
      std::lock_guard lock(completersMu);
      for (auto& t : completers) t.join();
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

// An asynchronous handler completed from another thread answers with the
// bytes a synchronous one writes, on a connection kept alive for more.
TEST(Server, AsynchronousHandlerAnswersLikeASynchronousOne) {
  Fixture f;
  Client c(f.port());
  auto sync = c.get("GET", "/json");
  auto async = c.get("GET", "/async-json");
  EXPECT_EQ(async.result_int(), 200);
  EXPECT_EQ(async.body(), sync.body());
  EXPECT_EQ(async[bhttp::field::content_type], sync[bhttp::field::content_type]);
  EXPECT_EQ(async[bhttp::field::content_length], sync[bhttp::field::content_length]);
  EXPECT_EQ(async[bhttp::field::vary], "Origin");
  EXPECT_EQ(f.hookRan.get_future().wait_for(20s), std::future_status::ready);
  auto thrown = c.get("GET", "/async-throw");
  EXPECT_EQ(thrown.result_int(), 500);
  EXPECT_EQ(thrown.body(), "Internal Server Error\n");
  EXPECT_EQ(c.get("HEAD", "/async-json").body(), "");
  EXPECT_EQ(c.get("GET", "/echo").result_int(), 200);
}

// The client leaves while its asynchronous handler waits: the request's
// token fires, the handler completes after the client is gone, its answer
// is dropped with its hooks run, and the server goes on serving.
TEST(Server, AsynchronousHandlerCompletesAfterItsClientLeft) {
  Fixture f;
  {
    Client c(f.port());
    c.send("GET /async-untilGone HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  auto written = f.lateAnswer.get_future();
  ASSERT_EQ(written.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(written.get(), "late: client left");
  Client next(f.port());
  EXPECT_EQ(next.get("GET", "/async-json").body(), "{\"status\":\"OK\"}");
}

// A server destroyed while an asynchronous handler still waits on its
// connected client cancels it and lets it end before its loops go.
TEST(Server, StoppingEndsWaitingAsynchronousHandlers) {
  auto f = std::make_unique<Fixture>();
  Client c(f->port());
  c.send("GET /async-untilGone HTTP/1.1\r\nHost: h\r\n\r\n");
  auto hook = f->lateHook.get_future();
  f.reset();
  EXPECT_EQ(hook.wait_for(0s), std::future_status::ready);
}

// A waiting request's client machine, as the server sees it: the socket
// peer, or the address a trusted proxy names (the last one in the header
// that is not itself trusted); anything else in the headers is ignored.
TEST(Server, ClientAddressFromTrustedProxiesOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    const char* header;
    const char* client;
  } cases[] = {
      {"no proxy trusted: the peer", {}, "X-Forwarded-For: 203.0.113.9", "127.0.0.1"},
      {"trusted peer: the address it names", {"127.0.0.0/8"}, "X-Forwarded-For: 203.0.113.9", "203.0.113.9"},
      {"the last untrusted hop",
       {"127.0.0.1", "10.0.0.0/8"},
       "X-Forwarded-For: 198.51.100.1, 203.0.113.9, 10.1.2.3",
       "203.0.113.9"},
      {"Forwarded for=", {"127.0.0.1"}, "Forwarded: for=192.0.2.60;proto=https", "192.0.2.60"},
      {"Forwarded IPv6 with port", {"127.0.0.1"}, "Forwarded: for=\"[2001:db8:1:2::7]:4711\"", "2001:db8:1:2::/64"},
      {"garbage: the peer", {"127.0.0.1"}, "X-Forwarded-For: not-an-address", "127.0.0.1"},
      {"no header: the peer", {"127.0.0.1"}, "X-Other: 1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Router router;
    router.handleAsync("/who", [](ResponseWriter& w, const Request& r) -> net::awaitable<void> {
      w.write(r.client);
      co_return;
    });
    ServerOptions opt;
    opt.trustedProxies = c.trusted;
    Server server(router.dispatcher(), opt);
    ASSERT_TRUE(server.listen("127.0.0.1", "0").has_value());
    std::thread run([&] { server.run(1); });
    {
      Client cl(server.port());
      EXPECT_EQ(cl.get("GET", "/who", std::string(c.header) + "\r\n").body(), c.client) << c.name;
    }
    server.stop();
    run.join();
  }
}

// The shares of one client machine: waiting requests above the limit get
// the route's refusal at once (and the rest still answer), connections
// above it are closed; answers done free their share again.
TEST(Server, ClientSharesRefuseTheExcessAtOnce) {
  struct Case {
    const char* name;
    std::size_t maxRequests, maxConnections;
    int waiting;          // requests left waiting first, each on its own connection
    int wantRefusedBody;  // 1: the next waiting request gets the refusal
    bool wantNextConnectionClosed;
  } cases[] = {
      {"unbounded", 0, 0, 3, 0, false},
      {"requests at the limit", 3, 0, 3, 1, false},
      {"requests below the limit", 4, 0, 3, 0, false},
      {"connections at the limit", 0, 3, 3, 0, true},  // the fourth connection is the probe
  };
  for (const Case& c : cases) {
    Router router;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waitingNow{0};
    // The completing threads are joined before the server goes: a completion
    // still finishing on its own thread must not outlive the io context.
    std::mutex completersMu;
    std::vector<std::thread> completers;
    router
        .handleAsync("/wait",
                     [&](ResponseWriter& w, const Request&) -> net::awaitable<void> {
                       ++waitingNow;
                       // Named first: a callable must not be a temporary of a co_await expression.
                       Starter untilReleased = [&, released](auto complete) {
                         std::lock_guard lock(completersMu);
                         completers.emplace_back([released, complete] {
                           released.wait();
                           complete("");
                         });
                       };
                       co_await completedLater(std::move(untilReleased));
                       w.write("waited");
                     })
        .refuseWith([](ResponseWriter& w, const Request&) { w.write("refused"); });
    ServerOptions opt;
    opt.maxRequestsPerClient = c.maxRequests;
    opt.maxConnectionsPerClient = c.maxConnections;
    Server server(router.dispatcher(), opt);
    ASSERT_TRUE(server.listen("127.0.0.1", "0").has_value());
    std::thread run([&] { server.run(1); });
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < c.waiting; ++i) {
      held.push_back(std::make_unique<Client>(server.port()));
      held.back()->send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    for (int i = 0; i < 4000 && waitingNow.load() < c.waiting; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waitingNow.load(), c.waiting) << c.name;
    Client probe(server.port());
    if (c.wantNextConnectionClosed) {
      EXPECT_TRUE(probe.closedByPeer()) << c.name;
    } else {
      probe.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
      if (c.wantRefusedBody) {
        EXPECT_EQ(probe.read().body(), "refused") << c.name;
      }
    }
    release.set_value();
    for (auto& h : held) EXPECT_EQ(h->read().body(), "waited") << c.name;
    if (!c.wantNextConnectionClosed && !c.wantRefusedBody) {
      EXPECT_EQ(probe.read().body(), "waited") << c.name;
    }
    if (!c.wantNextConnectionClosed) {
      // Freed again: a new request from the same machine is served.
      held.front()->send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(held.front()->read().body(), "waited") << c.name;
    }
    {
      std::lock_guard lock(completersMu);
      for (auto& t : completers) t.join();
    }
    server.stop();
    run.join();
  }
}

// A bare loopback connection (one descriptor, no event loop) for tests
// that count descriptors.
struct RawClient {
  int fd = -1;
  explicit RawClient(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    timeval tv{20, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  // The whole answer to one GET of a path answered with one byte of body.
  std::string get(const char* path) {
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    if (fd < 0 || ::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "no connection";
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 5) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return "closed";
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(got.find("\r\n\r\n") + 4);
  }
  bool closedByPeer() {
    char c;
    return fd >= 0 && ::read(fd, &c, 1) == 0;
  }
};

// Descriptors: as the table fills with idle keep-alive connections, the
// oldest are closed, so a new client still gets its answer.
TEST(Server, OldestIdleConnectionsGiveWayWhenDescriptorsRunLow) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  Router router;
  router.handle("/x", [](ResponseWriter& w, const Request&) { w.write("x"); });
  Server server(router.dispatcher());
  ASSERT_TRUE(server.listen("127.0.0.1", "0").has_value());
  // Room for about 60 connections more: each takes two descriptors in this
  // process (client and server side). The server reads the limit when it runs.
  int highest = ::dup(0);
  ::close(highest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 130);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::thread run([&] { server.run(1); });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 80; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    EXPECT_EQ(idle.back()->get("/x"), "x") << i;  // then idle, kept alive
  }
  EXPECT_TRUE(idle.front()->closedByPeer());  // the oldest went first
  RawClient fresh(server.port());
  EXPECT_EQ(fresh.get("/x"), "x");
  idle.clear();
  server.stop();
  run.join();
  setrlimit(RLIMIT_NOFILE, &saved);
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

// An answer that closes the connection before the request was read whole
// is followed by a lingering close: what the client still sends is read and
// dropped (16 MiB here, more than the sockets' buffers hold, so the send
// ends only if the server reads it), and the connection ends with an
// orderly close, not a reset that would lose the answer.
TEST(Server, LingeringCloseDrainsWhatTheClientStillSends) {
  Fixture f;
  Client c(f.port());
  c.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11534336\r\n\r\n" + std::string(16 << 20, 'x'));
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 413);
  EXPECT_EQ(r[bhttp::field::connection], "close");
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(c.sock.read_some(net::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, net::error::eof);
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
