#include "platform/http/server.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/netaddr.h"
#include "platform/base/text.h"
#include "platform/exec/cancel.h"
#include "platform/exec/exec.h"
#include "platform/exec/shares.h"
#include "platform/http/sniff.h"
#include "platform/log/log.h"

namespace hg::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using text::equalFold;

std::string_view trimBlanks(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

bool containsTokenFold(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view t = list.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (equalFold(t, token)) return true;
    i = j + 1;
  }
  return false;
}

// Appends n in decimal, as std::to_string would, without a temporary.
template <class Int>
void appendNumber(std::string& out, Int n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the C locale; formatted
// once per second and thread.
const std::string& httpDate() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now == last) return text;
  last = now;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  text = buf;
  return text;
}

// Splits the request target into path, raw query and the host of an
// absolute-form target. Errors: a target of another form, a bad escape.
bool parseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (target == "*") {
    r.path = "*";
    return true;
  }
  if (!rest.starts_with('/')) {
    std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : rest.substr(0, sep))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    rest = rest.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?");
    r.urlHost = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto p = unescapeStrict(rest, false);  // a malformed path escape is a bad request
  if (!p) return false;
  r.path = std::move(*p);
  return true;
}

// The last coding of the request's Transfer-Encoding fields, lower-cased
// and trimmed; "" when there is none.
std::string lastTransferCoding(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
  std::string_view last;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view v = f.value();
    std::size_t comma = v.rfind(',');
    last = comma == std::string_view::npos ? v : v.substr(comma + 1);
  }
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  std::string out;
  for (char c : last) out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  return out;
}

bool hasTransferEncoding(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
  return msg.find(bhttp::field::transfer_encoding) != msg.end();
}

void invokeGuarded(const Handler& h, ResponseWriter& w, const Request& r) {
  std::string what;
  try {
    h(w, r);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log.error().err(what).str("method", r.method).str("path", r.path).msg("handler failed");
  w = ResponseWriter{};
  httpError(w, "Internal Server Error", 500);
}

void runHooks(std::vector<std::function<void()>> hooks) {
  for (auto& fn : hooks) {
    try {
      if (fn) fn();
    } catch (const std::exception& e) {
      log.error().err(e.what()).msg("after-write hook failed");
    } catch (...) {
      log.error().err("unknown exception").msg("after-write hook failed");
    }
  }
}

}  // namespace

struct AsyncCall;
namespace {
class Session;
}

struct Server::Impl {
  // The acceptor's context. run() adds one context per further io thread;
  // each context is run by one thread, so a connection's handlers never
  // contend for a scheduler lock or wake another thread. With further io
  // threads the acceptor's thread only accepts: a burst of connections is
  // then taken at once, never queued behind other connections' work.
  // `more` is declared first so that it is destroyed last: destroying `ioc`
  // destroys a pending accept, and the session it holds has its socket and
  // timers on one of the other contexts.
  // Declared before the contexts, whose sessions hold shares and idle
  // places. The fair shares of one client machine, and the proxies trusted to name
  // the client (set before run()).
  std::vector<netaddr::Network> proxies;
  exec::ShareTable clientRequests{"requests in flight from one client address", 0};
  exec::ShareTable clientConnections{"connections from one client address", 0};

  // Connections waiting for their next request, oldest first, under idleMu:
  // when descriptors run low the oldest are closed, so that a reserve stays
  // for new clients. A session is in the list only while idle.
  std::mutex idleMu;
  std::list<std::weak_ptr<Session>> idle;
  std::size_t fdLimit = 0;       // the open-file limit, read by run()
  std::size_t fdReserve = 0;     // descriptors kept free for new connections
  std::size_t idleClosings = 0;  // acceptor thread only; rate-limits the log line
  void closeOldestIdle(std::size_t n);
  // Called with each accepted descriptor: the kernel hands out the lowest
  // free number, so a high one means the table is nearly full.
  void accepted(int fd) {
    if (fdLimit == 0 || static_cast<std::size_t>(fd) + fdReserve < fdLimit) return;
    closeOldestIdle(std::max<std::size_t>(16, fdReserve / 4));
  }

  std::vector<std::unique_ptr<net::io_context>> more;
  net::io_context ioc{1};
  std::size_t nextContext = 0;  // used by the acceptor only
  tcp::acceptor acceptor{ioc};
  tcp protocol = tcp::v4();  // the listening socket's, for the sockets taken from it
  net::steady_timer acceptRetry{ioc};
  std::size_t acceptFailures = 0;  // in the current run of failures; accept chain only
  Dispatcher dispatch;
  ServerOptions opt;

  // Blocking handlers still running; the io_context outlives them.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t outstanding = 0;
  bool stopped = false;  // guarded by mu, as is the creation of `more`

  // Asynchronous handlers whose coroutine has not ended, under mu. The
  // destructor cancels and finishes them before the io contexts go.
  std::unordered_set<AsyncCall*> asyncCalls;

  // Requests read whole whose answer is not yet written or dropped; and
  // whether the server is stopping (answers then close their connection).
  std::atomic<std::size_t> inFlight{0};
  std::atomic<bool> draining{false};

  void startAccept();
  void acceptMore();
  // The context of the next connection, round robin over the io threads
  // other than the acceptor's (the acceptor's own when it is the only one).
  net::io_context& pickContext() {
    if (more.empty()) return ioc;
    return *more[nextContext++ % more.size()];
  }
  void taskStarted() {
    std::lock_guard l(mu);
    ++outstanding;
  }
  void taskDone() {
    std::lock_guard l(mu);
    if (--outstanding == 0) cv.notify_all();
  }
};

// One asynchronous handler's run: what its coroutine refers to, kept until
// it ends.
struct AsyncCall {
  AsyncHandler handler;
  Request req;  // req.cancel fires when the client goes away
  ResponseWriter w;
  std::optional<exec::Share> clientShare;  // released with the call
};

namespace {

// Beast's request parser, except that a header field whose name or value
// Beast's header storage cannot hold (65,534 bytes and more) stops the read
// with header_limit (answered 431) instead of throwing out of the io loop.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
  static constexpr std::size_t kMaxFieldBytes = 65533;

  void on_field_impl(bhttp::field name, std::string_view nameString, std::string_view value,
                     error_code& ec) override {
    if (nameString.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    ec = {};
    get().insert(name, nameString, value);
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, net::io_context& ctx)
      : srv_(srv),
        sock_(ctx.get_executor()),
        readDeadline_(sock_.get_executor()),
        writeDeadline_(sock_.get_executor()) {}

  tcp::socket& socket() { return sock_; }

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    auto peer = sock_.remote_endpoint(ec);
    if (!ec) {
      peerIp_ = peer.address().to_string();  // a mapped IPv4 address counts as its IPv4 form
      peerKey_ = netaddr::machineKey(peerIp_);
      for (const auto& n : srv_.proxies)
        if (netaddr::contains(n, peerIp_)) peerTrusted_ = true;
    }
    // One machine holds at most its share of connections; a proxy trusted
    // to name its clients speaks for many and is exempt.
    if (!peerTrusted_ && srv_.clientConnections.limit() != 0) {
      auto share = srv_.clientConnections.take(peerKey_);
      if (!share) {
        closeSocket();
        return;
      }
      connShare_.emplace(std::move(*share));
    }
    readRequest();
  }

  // Closes the connection if it still waits for its next request (the
  // server is short of descriptors).
  void closeIfIdle() {
    if (idleIt_) closeSocket();
  }

 private:
  using Parser = RequestParser;

  // A connection timer is armed by storing its deadline. One wait runs per
  // timer; when it fires before the stored deadline (the timer was re-armed
  // meanwhile) it waits again until then, so arming and disarming on every
  // request of a keep-alive connection starts no timer operation. Only a
  // deadline earlier than the running wait's restarts the wait.
  using Clock = std::chrono::steady_clock;
  struct Deadline {
    explicit Deadline(const tcp::socket::executor_type& ex) : timer(ex) {}
    net::steady_timer timer;
    Clock::time_point at = Clock::time_point::max();  // max: disarmed
    Clock::time_point waitEnds{};                       // of the running wait
    std::uint64_t gen = 0;                              // of the running wait
    bool waiting = false;
  };

  void arm(Deadline& d, std::chrono::milliseconds after) {
    d.at = Clock::now() + after;
    if (!d.waiting || d.at < d.waitEnds) wait(d);
  }
  static void disarm(Deadline& d) { d.at = Clock::time_point::max(); }
  // Starts the wait until d.at; a wait still running is cancelled and its
  // handler, of an older generation, does nothing.
  void wait(Deadline& d) {
    std::uint64_t gen = ++d.gen;
    d.waiting = true;
    d.waitEnds = d.at;
    d.timer.expires_at(d.at);
    d.timer.async_wait([self = shared_from_this(), &d, gen](error_code ec) { self->onTimer(d, gen, ec); });
  }
  void onTimer(Deadline& d, std::uint64_t gen, error_code ec) {
    if (gen != d.gen) return;
    d.waiting = false;
    if (ec || closed_ || d.at == Clock::time_point::max()) return;
    if (d.at > Clock::now()) {
      wait(d);
      return;
    }
    disarm(d);
    // An overdue answer is dropped with the connection.
    if (&d == &writeDeadline_) dropped_ = true;
    closeSocket();
  }

  void armRead(std::chrono::milliseconds d) { arm(readDeadline_, d); }
  void disarmRead() { disarm(readDeadline_); }
  void armWrite() { arm(writeDeadline_, srv_.opt.writeTimeout); }
  void disarmWrite() { disarm(writeDeadline_); }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    notIdle();
    connShare_.reset();
    // The waits end now, so they do not hold the session until they expire.
    for (Deadline* d : {&readDeadline_, &writeDeadline_}) {
      disarm(*d);
      if (d->waiting) d->timer.cancel();
    }
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  void readRequest() {
    parser_.emplace();
    parser_->body_limit(srv_.opt.maxBody);
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.maxHeader));
    dropped_ = false;
    if (buffer_.size() > 0) {
      readHeaders();
      return;
    }
    // Idle wait for the first byte of the next request.
    armRead(srv_.opt.readTimeout);
    {
      std::lock_guard l(srv_.idleMu);
      idleIt_ = srv_.idle.insert(srv_.idle.end(), weak_from_this());
    }
    sock_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->notIdle();
      if (ec) {
        self->closeSocket();
        return;
      }
      self->buffer_.commit(n);
      self->readHeaders();
    });
  }

  void readHeaders() {
    armRead(srv_.opt.readTimeout);
    bhttp::async_read_header(sock_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               self->onHeaders(ec);
                             });
  }

  void onHeaders(error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
          ec == net::error::operation_aborted || ec == net::error::connection_reset) {
        closeSocket();
      } else if (ec == bhttp::error::header_limit) {
        failAndClose(431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        failAndClose(413, "413 Request Entity Too Large");
      } else {
        failAndClose(400, "400 Bad Request");
      }
      return;
    }
    armWrite();
    auto& msg = parser_->get();
    // A body is framed only by a final "chunked" coding; any other coding
    // list leaves its length unknown, and reading it as bodiless would let
    // the body pass as a request of its own.
    if (hasTransferEncoding(msg) && lastTransferCoding(msg) != "chunked") {
      failAndClose(400, "400 Bad Request: unsupported transfer encoding");
      return;
    }
    if (auto len = parser_->content_length(); len && *len > srv_.opt.maxBody) {
      failAndClose(413, "413 Request Entity Too Large");
      return;
    }
    if (parser_->is_done()) {
      onBody({});
      return;
    }
    auto expect = msg[bhttp::field::expect];
    if (msg.version() >= 11 && equalFold(expect, "100-continue")) {
      continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(sock_, net::buffer(continue_),
                       [self = shared_from_this()](error_code e, std::size_t) {
                         if (e) {
                           self->closeSocket();
                           return;
                         }
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(sock_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::body_limit) failAndClose(413, "413 Request Entity Too Large");
      else if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
               ec == net::error::operation_aborted || ec == net::error::connection_reset)
        closeSocket();
      else failAndClose(400, "400 Bad Request");
      return;
    }
    disarmRead();
    auto msg = parser_->release();
    parser_.reset();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    is11_ = msg.version() >= 11;
    keepAlive_ = msg.keep_alive();
    int hosts = 0;
    for (auto& f : msg) {
      if (f.name() == bhttp::field::host) ++hosts;
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.body = std::move(msg.body());
    if (!parseTarget(req.target, req)) {
      failAndClose(400, "400 Bad Request");
      return;
    }
    if (hosts > 1) {
      failAndClose(400, "400 Bad Request: too many Host headers");
      return;
    }
    if (is11_ && hosts == 0 && req.method != "CONNECT") {
      failAndClose(400, "400 Bad Request: missing required Host header");
      return;
    }
    head_ = req.method == "HEAD";
    if (!req.parseFields()) {
      ResponseWriter w;
      httpError(w, "400 Bad Request: too many fields", 400);
      respond(std::move(w));
      return;
    }
    srv_.inFlight.fetch_add(1);
    answering_ = true;

    Dispatch d;
    try {
      d = srv_.dispatch(req);
    } catch (...) {
      d = Dispatch{};
    }
    if (!d.handler && !d.async) {
      log.error().str("method", req.method).str("path", req.path).msg("no handler for request");
      d.handler = [](ResponseWriter& w, const Request&) {
        httpError(w, "Internal Server Error", 500);
      };
      d.mayBlock = false;
    }
    req.client = clientOf(req);
    std::optional<exec::Share> clientShare;
    if ((d.async || d.mayBlock) && !takeClientShare(req, clientShare)) {
      refuse(d, req);
      return;
    }
    if (d.async) {
      runAsync(std::move(d.async), std::move(req), std::move(clientShare));
      return;
    }
    if (!d.mayBlock) {
      ResponseWriter w;
      invokeGuarded(d.handler, w, req);
      respond(std::move(w));
      return;
    }
    srv_.taskStarted();
    Server::Impl* srv = &srv_;
    auto cancel = std::make_shared<exec::CancelToken>();
    req.cancel = cancel;
    watchClientGone(cancel);
    // The executor is taken here, on the session's thread: the blocking
    // thread touches no member of the session, which may be closing meanwhile.
    auto ex = sock_.get_executor();
    auto held = std::make_shared<std::optional<exec::Share>>(std::move(clientShare));
    exec::runBlocking(
        [self = shared_from_this(), h = std::move(d.handler), req = std::move(req), srv, cancel, ex, held]() mutable {
          ResponseWriter w;
          {
            exec::CancelScope scope(cancel);
            invokeGuarded(h, w, req);
          }
          held->reset();
          net::post(ex, [self = std::move(self), w = std::move(w)]() mutable { self->respond(std::move(w)); });
          srv->taskDone();
        });
  }

  void notIdle() {
    if (!idleIt_) return;
    std::lock_guard l(srv_.idleMu);
    srv_.idle.erase(*idleIt_);
    idleIt_.reset();
  }

  // The client's machine: the peer's, or the one a trusted proxy names in
  // Forwarded ("for=") or X-Forwarded-For, read from the end: the last
  // address that is not itself a trusted proxy.
  std::string clientOf(const Request& req) const {
    if (!peerTrusted_) return peerKey_;
    auto trusted = [this](std::string_view a) {
      for (const auto& n : srv_.proxies)
        if (netaddr::contains(n, a)) return true;
      return false;
    };
    std::vector<std::string> hops;
    std::string forwarded = req.header("Forwarded");
    if (!forwarded.empty()) {
      for (const auto& element : text::split(forwarded, ','))
        for (const auto& pair : text::split(element, ';')) {
          std::string_view p = trimBlanks(pair);
          if (p.size() < 4 || !equalFold(p.substr(0, 4), "for=")) continue;
          std::string_view v = p.substr(4);
          if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
          if (!v.empty() && v.front() == '[')
            v = v.substr(1, v.find(']') == std::string_view::npos ? 0 : v.find(']') - 1);
          else if (v.find(':') != std::string_view::npos && v.find(':') == v.rfind(':'))
            v = v.substr(0, v.find(':'));
          hops.emplace_back(v);
        }
    } else {
      for (const auto& h : text::split(req.header("X-Forwarded-For"), ',')) hops.emplace_back(trimBlanks(h));
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      if (trusted(*it)) continue;
      std::string key = netaddr::machineKey(*it);
      return key.empty() ? peerKey_ : key;
    }
    return peerKey_;
  }

  // Takes the client's share of waiting requests; none when it holds its
  // limit (the request is then answered with its route's refusal).
  bool takeClientShare(const Request& req, std::optional<exec::Share>& out) {
    if (srv_.clientRequests.limit() == 0) return true;
    auto s = srv_.clientRequests.take(req.client);
    if (!s) return false;
    out.emplace(std::move(*s));
    return true;
  }

  void refuse(const Dispatch& d, const Request& req) {
    ResponseWriter w;
    if (d.refuse)
      invokeGuarded(d.refuse, w, req);
    else
      httpError(w, "Service Unavailable", 503);
    respond(std::move(w));
  }

  // Runs an asynchronous handler as a coroutine on this session's thread;
  // its end hands the writer to respond(), on this thread too.
  void runAsync(AsyncHandler h, Request req, std::optional<exec::Share> clientShare) {
    auto call = std::make_shared<AsyncCall>();
    call->clientShare = std::move(clientShare);
    call->handler = std::move(h);
    call->req = std::move(req);
    call->req.cancel = std::make_shared<exec::CancelToken>();
    {
      std::lock_guard l(srv_.mu);
      srv_.asyncCalls.insert(call.get());
    }
    watchClientGone(call->req.cancel);
    auto body = [](std::shared_ptr<AsyncCall> c) -> net::awaitable<void> { co_await c->handler(c->w, c->req); };
    Server::Impl* srv = &srv_;
    net::co_spawn(sock_.get_executor(), body(call), [self = shared_from_this(), call, srv](std::exception_ptr e) {
      if (e) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          what = x.what();
        } catch (...) {
        }
        log.error().err(what).str("method", call->req.method).str("path", call->req.path).msg("handler failed");
        call->w = ResponseWriter{};
        httpError(call->w, "Internal Server Error", 500);
      }
      self->respond(std::move(call->w));
      std::lock_guard l(srv->mu);
      srv->asyncCalls.erase(call.get());
      srv->cv.notify_all();
    });
  }

  // While a handler waits, a client that closes or resets its connection
  // fires the token, which ends the handler's outbound waits
  // (platform/exec/cancel.h). Bytes of a pipelined request end the watch.
  void watchClientGone(std::shared_ptr<exec::CancelToken> cancel) {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), cancel](error_code ec) {
      if (ec || self->closed_) return;
      char c;
      ssize_t n = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) cancel->cancel();
    });
  }

  // Writes an error answer and closes: used when the request could not be
  // read whole, so the connection cannot be reused.
  void failAndClose(int status, std::string_view text) {
    keepAlive_ = false;
    is11_ = true;
    head_ = false;
    ResponseWriter w;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("Connection", "close");
    w.writeHeader(status);
    w.write(text);
    armWrite();
    respond(std::move(w));
  }

  // The request being answered is done with, written or not.
  void answered() {
    if (!answering_) return;
    answering_ = false;
    srv_.inFlight.fetch_sub(1);
  }

  void respond(ResponseWriter w) {
    if (closed_ || dropped_) {
      runHooks(w.takeAfterWrite());
      answered();
      return;
    }
    int status = w.status();
    bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
    bool close = !keepAlive_ || containsTokenFold(w.header("Connection"), "close") || srv_.draining.load();

    // Built in out_, whose capacity is kept from the previous answer.
    std::string& out = out_;
    out.clear();
    out.reserve(256 + w.body().size());
    out += is11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    appendNumber(out, status);
    out += ' ';
    std::string_view reason = statusText(status);
    out += reason.empty() ? std::string_view("status code") : reason;
    out += "\r\n";
    bool haveType = false, haveDate = false;
    for (auto& [k, v] : w.headers()) {
      if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") ||
          equalFold(k, "Connection"))
        continue;
      if (equalFold(k, "Content-Type")) haveType = true;
      if (equalFold(k, "Date")) haveDate = true;
      // Header values never carry line breaks onto the wire.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
        continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (bodyAllowed && !haveType && !w.body().empty()) {
      out += "Content-Type: ";
      out += detectContentType(w.body());
      out += "\r\n";
    }
    if (bodyAllowed) {
      out += "Content-Length: ";
      appendNumber(out, w.body().size());
      out += "\r\n";
    }
    if (!haveDate) {
      out += "Date: ";
      out += httpDate();
      out += "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    else if (!is11_) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    // A shared body goes out from where it lies, after the head.
    sharedBody_ = bodyAllowed && !head_ ? w.sharedBody() : nullptr;
    if (bodyAllowed && !head_ && !sharedBody_) out += w.body();

    closeAfter_ = close;
    // Only the hooks outlive this: the body and headers are in out_ now,
    // so a connection holds its answer once while the client reads it.
    hooks_ = w.takeAfterWrite();
    auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); };
    if (sharedBody_) {
      const std::array<net::const_buffer, 2> parts{net::buffer(out_), net::buffer(*sharedBody_)};
      net::async_write(sock_, parts, std::move(done));
    } else {
      net::async_write(sock_, net::buffer(out_), std::move(done));
    }
  }

  void onWritten(error_code ec) {
    disarmWrite();
    sharedBody_.reset();
    // The buffer is kept for the next answer unless it grew large.
    out_.clear();
    if (out_.capacity() > (64u << 10)) out_.shrink_to_fit();
    runHooks(std::exchange(hooks_, {}));
    answered();
    if (ec || closed_) {
      closeSocket();
      return;
    }
    if (closeAfter_) {
      lingerClose();
      return;
    }
    readRequest();
  }

  // Half-closes and reads what the client still sends for a short while, so
  // the answer is not lost to a reset caused by unread input.
  void lingerClose() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    armRead(std::chrono::milliseconds(500));
    drain();
  }

  void drain() {
    sock_.async_read_some(net::buffer(drainBuf_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->closeSocket();
        return;
      }
      self->drain();
    });
  }

  Server::Impl& srv_;
  tcp::socket sock_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string continue_;
  std::string out_;
  std::shared_ptr<const std::string> sharedBody_;
  std::vector<std::function<void()>> hooks_;
  char drainBuf_[4096];
  std::string peerIp_;
  std::string peerKey_;
  bool peerTrusted_ = false;
  std::optional<exec::Share> connShare_;
  std::optional<std::list<std::weak_ptr<Session>>::iterator> idleIt_;  // under srv_.idleMu
  bool closed_ = false;
  bool dropped_ = false;
  bool answering_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool is11_ = true;
  bool head_ = false;
};

bool lackOfDescriptors(const error_code& ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOBUFS ||
         ec.value() == ENOMEM;
}

}  // namespace

void Server::Impl::closeOldestIdle(std::size_t n) {
  std::vector<std::shared_ptr<Session>> oldest;
  {
    std::lock_guard l(idleMu);
    for (auto it = idle.begin(); it != idle.end() && oldest.size() < n; ++it)
      if (auto s = it->lock()) oldest.push_back(std::move(s));
  }
  if (oldest.empty()) return;
  if (idleClosings++ % 64 == 0)
    log.error()
        .num("closed", static_cast<long long>(oldest.size()))
        .msg("descriptors low: closing the oldest idle connections");
  for (auto& s : oldest) {
    auto ex = s->socket().get_executor();
    net::post(ex, [s = std::move(s)] { s->closeIfIdle(); });
  }
}

void Server::Impl::startAccept() {
  auto session = std::make_shared<Session>(*this, pickContext());
  acceptor.async_accept(session->socket(), [this, session](error_code ec) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (lackOfDescriptors(ec)) {
        // Idle keep-alive connections give way to new clients first.
        closeOldestIdle(std::max<std::size_t>(16, fdReserve / 4));
        // One line per run of failures, and a wait that doubles from 100 ms
        // to 1 s, so a full descriptor table neither spins nor floods the log.
        if (acceptFailures++ == 0) log.error().err(ec.message()).msg("accept failed; retrying in 100ms");
        auto wait = std::chrono::milliseconds(100 << std::min<std::size_t>(acceptFailures - 1, 3));
        acceptRetry.expires_after(std::min(wait, std::chrono::milliseconds(1000)));
        acceptRetry.async_wait([this](error_code e) {
          if (!e) startAccept();
        });
        return;
      }
      // A connection that failed before it was accepted: take the next one.
      startAccept();
      return;
    }
    if (acceptFailures > 0) {
      log.info().num("failures", static_cast<long long>(acceptFailures)).msg("accepting again");
      acceptFailures = 0;
    }
    accepted(session->socket().native_handle());
    // The session's own thread runs it from here on.
    net::post(session->socket().get_executor(), [session] { session->start(); });
    acceptMore();
    startAccept();
  });
}

// Takes the connections already waiting behind the one just accepted, up to
// a batch, without a round through the event loop for each. Stops at the
// first failure of any kind: the next async_accept meets it again and
// handles it (the back-off above for lack of descriptors).
void Server::Impl::acceptMore() {
  constexpr int kBatch = 64;
  for (int i = 0; i < kBatch; ++i) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted(fd);
    auto session = std::make_shared<Session>(*this, pickContext());
    error_code ec;
    session->socket().assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    net::post(session->socket().get_executor(), [session] { session->start(); });
  }
}

Server::Server(Dispatcher dispatch, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->dispatch = std::move(dispatch);
  impl_->opt = options;
  for (const auto& p : options.trustedProxies) {
    if (auto n = netaddr::parseNetwork(p))
      impl_->proxies.push_back(*n);
    else
      log.error().str("proxy", p).msg("trusted proxy is not an address or block; ignored");
  }
  impl_->clientRequests.setLimit(options.maxRequestsPerClient);
}

Server::~Server() {
  stop();
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->outstanding == 0; });
  // Coroutines still waiting: every io thread has stopped, so this thread
  // may cancel them and run their contexts until they have ended (their
  // calls end promptly once cancelled), before the contexts are destroyed.
  while (!impl_->asyncCalls.empty()) {
    std::vector<AsyncCall*> calls(impl_->asyncCalls.begin(), impl_->asyncCalls.end());
    l.unlock();
    for (AsyncCall* c : calls) c->req.cancel->cancel();
    std::size_t ran = 0;
    auto runFor = [&ran](net::io_context& ctx) {
      ctx.restart();
      ran += ctx.poll();
    };
    runFor(impl_->ioc);
    for (auto& ctx : impl_->more) runFor(*ctx);
    if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.lock();
  }
}

Result<void> Server::listen(std::string_view host, std::string_view port) {
  std::string addr = std::string(host) + ":" + std::string(port);
  std::string service = port.empty() ? "0" : std::string(port);
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
    tcp::resolver res(impl_->ioc);
    auto r = res.resolve("::", service, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || r.empty()) return fail(Sprintf("listen tcp %s: %s", addr, ec.message()));
    ep = r.begin()->endpoint();
  } else {
    // "[::1]" is the bracketed form of an IPv6 address, as in URLs.
    std::string_view name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    tcp::resolver res(impl_->ioc);
    auto r = res.resolve(std::string(name), service, tcp::resolver::passive, ec);
    if (ec || r.empty()) return fail(Sprintf("listen tcp %s: %s", addr, ec.message()));
    // A name listens on one of its addresses, an IPv4 one when it has any.
    ep = r.begin()->endpoint();
    for (const auto& entry : r) {
      if (entry.endpoint().address().is_v4()) {
        ep = entry.endpoint();
        break;
      }
    }
  }
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6: listen on every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail(Sprintf("listen tcp %s: socket: %s", addr, ec.message()));
  a.set_option(net::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) {
    error_code ignore;
    a.close(ignore);
    return fail(Sprintf("listen tcp %s: bind: %s", addr, ec.message()));
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) a.native_non_blocking(true, ec);  // acceptMore() must never wait
  if (ec) {
    error_code ignore;
    a.close(ignore);
    return fail(Sprintf("listen tcp %s: listen: %s", addr, ec.message()));
  }
  impl_->protocol = ep.protocol();
  return {};
}

unsigned short Server::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {
// The cores this process may run on (taskset, cgroup cpusets), so that a
// server pinned to a few cores does not start an io thread for every core of
// the machine.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

void Server::run(unsigned threads) {
  if (threads == 0) threads = usableCores();
  // Descriptors: a reserve kept for new clients (a sixteenth of the table,
  // between 32 and 1,024), and no machine above an eighth of the table.
  if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    impl_->fdLimit = static_cast<std::size_t>(rl.rlim_cur);
    impl_->fdReserve = std::clamp<std::size_t>(impl_->fdLimit / 16, 32, 1024);
  }
  std::size_t perClient = impl_->opt.maxConnectionsPerClient;
  if (perClient != 0 && impl_->fdLimit != 0)
    perClient = std::min(perClient, std::max<std::size_t>(16, impl_->fdLimit / 8));
  impl_->clientConnections.setLimit(perClient);
  {
    std::lock_guard l(impl_->mu);
    if (impl_->stopped) return;
    // More than one io thread: `threads` of them for connections, and this
    // one only accepts.
    if (threads > 1)
      for (unsigned i = 0; i < threads; ++i) impl_->more.push_back(std::make_unique<net::io_context>(1));
  }
  net::post(impl_->ioc, [this] { impl_->startAccept(); });
  auto loop = [](net::io_context& ctx) {
    auto guard = net::make_work_guard(ctx);  // idle contexts wait for connections
    // The lines of one round of handlers go out in one write, after them.
    HeldLines held([&ctx] { net::post(ctx, [] { HeldLines::release(); }); });
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        log.error().err(e.what()).msg("server loop failed");
      } catch (...) {
        log.error().err("unknown exception").msg("server loop failed");
      }
    }
  };
  std::vector<std::thread> pool;
  // The further io threads are named for profilers; the calling thread keeps its name.
  for (auto& ctx : impl_->more)
    pool.emplace_back([&loop, c = ctx.get()] {
      pthread_setname_np(pthread_self(), "http-io");
      loop(*c);
    });
  loop(impl_->ioc);
  for (auto& t : pool) t.join();
}

std::size_t Server::shutdown(std::chrono::milliseconds grace) {
  impl_->draining.store(true);
  net::post(impl_->ioc, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
  });
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (impl_->inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::size_t left = impl_->inFlight.load();
  stop();
  return left;
}

std::size_t Server::handlersRunning() const {
  std::lock_guard l(impl_->mu);
  return impl_->outstanding;
}

void Server::stop() {
  net::post(impl_->ioc, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
  });
  std::lock_guard l(impl_->mu);
  impl_->stopped = true;
  impl_->ioc.stop();
  for (auto& ctx : impl_->more) ctx->stop();
}

Result<void> raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return fail(Sprintf("getrlimit: %s", std::strerror(errno)));
  if (rl.rlim_cur == rl.rlim_max) return {};
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
    return fail(Sprintf("setrlimit: %s", std::strerror(errno)));
  return {};
}

}  // namespace hg::http
