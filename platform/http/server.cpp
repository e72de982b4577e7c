#include "platform/http/server.h"

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/exec/exec.h"
#include "platform/http/sniff.h"
#include "platform/log/log.h"

namespace hg::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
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

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the C locale.
std::string httpDate() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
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

void runHooks(ResponseWriter& w) {
  for (auto& fn : w.takeAfterWrite()) {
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

struct Server::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptRetry{ioc};
  Dispatcher dispatch;
  ServerOptions opt;

  // Blocking handlers still running; the io_context outlives them.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t outstanding = 0;

  void startAccept();
  void taskStarted() {
    std::lock_guard l(mu);
    ++outstanding;
  }
  void taskDone() {
    std::lock_guard l(mu);
    if (--outstanding == 0) cv.notify_all();
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv)
      : srv_(srv),
        sock_(net::make_strand(srv.ioc)),
        readTimer_(sock_.get_executor()),
        writeTimer_(sock_.get_executor()) {}

  tcp::socket& socket() { return sock_; }

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    readRequest();
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  void armRead(std::chrono::milliseconds d) {
    std::uint64_t gen = ++readGen_;
    readTimer_.expires_after(d);
    readTimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->readGen_) return;
      self->closeSocket();
    });
  }
  void disarmRead() {
    ++readGen_;
    readTimer_.cancel();
  }
  void armWrite() {
    std::uint64_t gen = ++writeGen_;
    writeTimer_.expires_after(srv_.opt.writeTimeout);
    writeTimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->writeGen_) return;
      // The answer is overdue: drop it and the connection.
      self->dropped_ = true;
      self->closeSocket();
    });
  }
  void disarmWrite() {
    ++writeGen_;
    writeTimer_.cancel();
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    disarmRead();
    disarmWrite();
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
    sock_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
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

    Dispatch d;
    try {
      d = srv_.dispatch(req);
    } catch (...) {
      d = Dispatch{};
    }
    if (!d.handler) {
      log.error().str("method", req.method).str("path", req.path).msg("no handler for request");
      d.handler = [](ResponseWriter& w, const Request&) {
        httpError(w, "Internal Server Error", 500);
      };
      d.mayBlock = false;
    }
    if (!d.mayBlock) {
      ResponseWriter w;
      invokeGuarded(d.handler, w, req);
      respond(std::move(w));
      return;
    }
    srv_.taskStarted();
    Server::Impl* srv = &srv_;
    // The strand is taken here, on the strand: the blocking thread touches
    // no member of the session, which the strand may be closing meanwhile.
    auto strand = sock_.get_executor();
    exec::runBlocking([self = shared_from_this(), h = std::move(d.handler), req = std::move(req),
                       srv, strand]() mutable {
      ResponseWriter w;
      invokeGuarded(h, w, req);
      net::post(strand, [self = std::move(self), w = std::move(w)]() mutable {
        self->respond(std::move(w));
      });
      srv->taskDone();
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

  void respond(ResponseWriter w) {
    if (closed_ || dropped_) {
      runHooks(w);
      return;
    }
    int status = w.status();
    bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
    bool close = !keepAlive_ || containsTokenFold(w.header("Connection"), "close");

    std::string out;
    out.reserve(256 + w.body().size());
    out += is11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status);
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
      out += std::to_string(w.body().size());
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
    if (bodyAllowed && !head_) out += w.body();

    out_ = std::move(out);
    closeAfter_ = close;
    hooks_ = std::move(w);
    net::async_write(sock_, net::buffer(out_),
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(error_code ec) {
    disarmWrite();
    out_.clear();
    out_.shrink_to_fit();
    ResponseWriter w = std::move(hooks_);
    hooks_ = ResponseWriter{};
    runHooks(w);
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
  net::steady_timer readTimer_;
  net::steady_timer writeTimer_;
  std::uint64_t readGen_ = 0;
  std::uint64_t writeGen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string continue_;
  std::string out_;
  ResponseWriter hooks_;
  char drainBuf_[4096];
  bool closed_ = false;
  bool dropped_ = false;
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

void Server::Impl::startAccept() {
  auto session = std::make_shared<Session>(*this);
  acceptor.async_accept(session->socket(), [this, session](error_code ec) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (lackOfDescriptors(ec)) {
        log.error().err(ec.message()).msg("accept failed; retrying in 100ms");
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([this](error_code e) {
          if (!e) startAccept();
        });
        return;
      }
      // A connection that failed before it was accepted: take the next one.
      startAccept();
      return;
    }
    session->start();
    startAccept();
  });
}

Server::Server(Dispatcher dispatch, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->dispatch = std::move(dispatch);
  impl_->opt = options;
}

Server::~Server() {
  stop();
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->outstanding == 0; });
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
  if (ec) {
    error_code ignore;
    a.close(ignore);
    return fail(Sprintf("listen tcp %s: listen: %s", addr, ec.message()));
  }
  return {};
}

unsigned short Server::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::run(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  net::post(impl_->ioc, [this] { impl_->startAccept(); });
  auto loop = [this] {
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        log.error().err(e.what()).msg("server loop failed");
      } catch (...) {
        log.error().err("unknown exception").msg("server loop failed");
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(loop);
  loop();
  for (auto& t : pool) t.join();
}

void Server::stop() {
  net::post(impl_->ioc, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
  });
  impl_->ioc.stop();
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
