#include "platform/ln/commando.h"

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/format.h"
#include "platform/base/netaddr.h"
#include "platform/crypto/crypto.h"
#include "platform/exec/await.h"
#include "platform/exec/cancel.h"
#include "platform/exec/exec.h"
#include "platform/exec/shares.h"
#include "platform/ln/noise.h"

namespace hg::ln {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr uint16_t kTypeInit = 16;
constexpr uint16_t kTypeRequest = 0x4c4f;
constexpr uint16_t kTypeReplyMore = 0x594b;
constexpr uint16_t kTypeReplyLast = 0x594d;
constexpr const char* kDefaultPort = "9735";

int seconds(std::chrono::milliseconds d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The event loop every Commando connection runs on: one io_context (one
// epoll set, one eventfd, one timer descriptor for all calls) run by two
// threads, so a call costs its socket and nothing else while it waits.
// Handlers only start or finish socket operations; nothing blocks there.
asio::io_context& loop() {
  static asio::io_context& l = exec::runForever(2, "commando");
  return l;
}

// One connection on the shared loop. Each operation is started on the
// connection's strand and the calling coroutine is resumed on its own
// executor when it ends; at the deadline the socket is closed, which ends
// the operation, and the call fails with timeoutText.
class Conn {
 public:
  explicit Conn(std::shared_ptr<exec::CancelToken> cancel)
      : s_(std::make_shared<Shared>()), cancel_(std::move(cancel)) {}
  ~Conn() { close(); }

  // No operation is pending when this runs, and a late deadline handler
  // sees its operation finished and leaves the socket alone.
  void close() {
    error_code ec;
    if (s_->sock.is_open()) {
      s_->sock.shutdown(tcp::socket::shutdown_both, ec);
      s_->sock.close(ec);
    }
  }

  void setDeadline(Clock::time_point d, std::string timeoutText) {
    deadline_ = d;
    timeoutText_ = std::move(timeoutText);
  }

  // Tries the addresses in turn; allow, when set, is asked about each one
  // before it is connected to.
  asio::awaitable<Result<void>> connect(const std::string& host, const std::string& port,
                                        const tcp::resolver::results_type& results,
                                        const std::function<bool(const asio::ip::address&)>& allow) {
    error_code last = asio::error::host_not_found;
    bool refused = false;
    bool overShare = false;
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      if (allow && !allow(ep.address())) {
        refused = true;
        continue;
      }
      // The machine connected to holds at most its share of calls.
      share_.reset();
      if (auto s = exec::addressCalls().take(netaddr::machineKey(ep.data(), static_cast<socklen_t>(ep.size()))))
        share_.emplace(std::move(*s));
      if (!share_) {
        overShare = true;
        continue;
      }
      close();
      error_code ec;
      s_->sock.open(ep.protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      // The operations are named before they are awaited (see exec/await.h on GCC 12).
      auto connectTo = [ep](Shared& s, Done done) { s.sock.async_connect(ep, std::move(done)); };
      auto r = co_await run(std::move(connectTo));
      if (!r) co_return stopped();
      if (!*r) {
        // Small messages follow each other unanswered (act three, then init):
        // without this each waits for the peer's delayed acknowledgement.
        error_code ignore;
        s_->sock.set_option(tcp::no_delay(true), ignore);
        co_return Result<void>{};
      }
      last = *r;
    }
    close();
    if (overShare && last == asio::error::host_not_found)
      co_return fail(Sprintf("dial tcp %s:%s: too many calls to this address in flight", host, port));
    if (refused && last == asio::error::host_not_found)
      co_return fail(Sprintf("dial tcp %s:%s: address not allowed", host, port));
    co_return fail(Sprintf("dial tcp %s:%s: %s", host, port, last.message()));
  }

  asio::awaitable<Result<void>> write(const Bytes& b) {
    auto writeAll = [&b](Shared& s, Done done) {
      asio::async_write(s.sock, asio::buffer(b), [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
    };
    auto r = co_await run(std::move(writeAll));
    if (!r) co_return stopped();
    if (*r) co_return fail(Sprintf("write: %s", r->message()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<Bytes>> read(std::size_t n) {
    Bytes b(n);
    auto readAll = [&b](Shared& s, Done done) {
      asio::async_read(s.sock, asio::buffer(b), [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
    };
    auto r = co_await run(std::move(readAll));
    if (!r) co_return stopped();
    if (*r) co_return fail(Sprintf("read: %s", r->message()));
    co_return b;
  }

 private:
  struct Shared {
    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(loop())};
    tcp::socket sock{strand};
    asio::steady_timer timer{strand};
  };
  // The state of one operation, on the strand only.
  struct Op {
    bool finished = false;
    bool timedOut = false;
    bool cancelled = false;
  };
  using Done = std::function<void(error_code)>;
  // The operation's error code, or none when the deadline passed first or
  // the request's client went away.
  using Outcome = std::optional<error_code>;

  // Starts the operation on the strand; the coroutine resumes on its own
  // executor once it has ended.
  template <class Start>
  asio::awaitable<Outcome> run(Start start) {
    auto op = std::make_shared<Op>();
    auto s = s_;
    Clock::time_point deadline = deadline_;
    // Lives in this frame until the coroutine has resumed.
    std::optional<exec::CancelToken::Registration> registration;
    auto initiate = [&](auto handler) {
      exec::Resumer<decltype(handler)> resume(std::move(handler));
      asio::dispatch(s->strand, [s, op, deadline, resume, start = std::move(start)]() mutable {
        s->timer.expires_at(deadline);
        s->timer.async_wait([s, op](error_code ec) {
          if (ec || op->finished) return;
          op->timedOut = true;
          error_code ignore;
          s->sock.close(ignore);  // ends the pending operation
        });
        start(*s, [s, op, resume](error_code ec) {
          op->finished = true;
          s->timer.cancel();
          Outcome out = op->timedOut || op->cancelled ? Outcome{} : Outcome{ec};
          resume(out, op->cancelled);
        });
      });
      registration.emplace(exec::CancelToken::onCancel(cancel_, [s, op] {
        asio::post(s->strand, [s, op] {
          if (op->finished) return;
          op->cancelled = true;
          error_code ignore;
          s->sock.close(ignore);
        });
      }));
    };
    auto [out, cancelled] = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome, bool)>(
        initiate, asio::use_awaitable);
    if (cancelled) cancelled_ = true;
    co_return out;
  }

  std::unexpected<Error> stopped() const {
    if (cancelled_) return fail(exec::kCancelledText);
    return failKind(Error::Kind::Timeout, timeoutText_);
  }

  std::shared_ptr<Shared> s_;
  std::shared_ptr<exec::CancelToken> cancel_;
  std::optional<exec::Share> share_;  // of the machine connected to
  bool cancelled_ = false;
  Clock::time_point deadline_ = Clock::now();
  std::string timeoutText_;
};

bool isHostChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }
bool isV6Char(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }

// The refusal of a host that is not a plain host:port. The text is echoed
// only when it cannot carry a credential: user information ("user:pw@"),
// and anything with blanks or control bytes, is never shown.
std::unexpected<Error> invalidHost(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '@' || c <= 0x20 || c >= 0x7f)
      return fail("commando: invalid host: give host:port, without user name, password, scheme or path");
  }
  return fail(Sprintf("commando: invalid host %s", s));
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (unsigned char c : p) {
    if (!std::isdigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Splits "host:port", "[v6]:port", "host" or a bare IPv6 address, and
// refuses anything else (a scheme, a path, user information), so that only
// a host name or address ever reaches the resolver.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  if (s.empty()) return fail("commando: empty host");
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close == 1) return invalidHost(s);
    std::string_view host = s.substr(1, close - 1);
    for (unsigned char c : host)
      if (!isV6Char(c)) return invalidHost(s);
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return std::pair{std::string(host), std::string(kDefaultPort)};
    if (rest.front() != ':' || !validPort(rest.substr(1))) return invalidHost(s);
    return std::pair{std::string(host), std::string(rest.substr(1))};
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') != colon) {  // bare IPv6
    for (unsigned char c : s)
      if (!isV6Char(c)) return invalidHost(s);
    return std::pair{std::string(s), std::string(kDefaultPort)};
  }
  std::string_view host = colon == std::string_view::npos ? s : s.substr(0, colon);
  if (host.empty()) return invalidHost(s);
  for (unsigned char c : host)
    if (!isHostChar(c)) return invalidHost(s);
  if (colon == std::string_view::npos) return std::pair{std::string(host), std::string(kDefaultPort)};
  if (!validPort(s.substr(colon + 1))) return invalidHost(s);
  return std::pair{std::string(host), std::string(s.substr(colon + 1))};
}

Bytes withType(uint16_t type, const Bytes& payload) {
  Bytes m(2 + payload.size());
  m[0] = static_cast<uint8_t>(type >> 8);
  m[1] = static_cast<uint8_t>(type & 0xff);
  std::copy(payload.begin(), payload.end(), m.begin() + 2);
  return m;
}

asio::awaitable<Result<Bytes>> readMessage(Conn& c, Transport& t) {
  auto header = co_await c.read(kLengthHeader);
  if (!header) co_return fail(header.error());
  auto len = t.decryptLength(header->data());
  if (!len) co_return fail(len.error());
  auto body = co_await c.read(*len + kTagSize);
  if (!body) co_return fail(body.error());
  co_return t.decryptBody(body->data(), body->size());
}

asio::awaitable<Result<void>> sendMessage(Conn& c, Transport& t, const Bytes& m) {
  auto enc = t.encryptMessage(m);
  if (!enc) co_return fail(enc.error());
  co_return co_await c.write(*enc);
}

}  // namespace

asio::awaitable<Result<std::string>> commandoCallAsync(std::string hostPort, std::vector<uint8_t> nodeId,
                                                       std::string requestJson, uint64_t requestId,
                                                       CommandoOptions options,
                                                       std::shared_ptr<exec::CancelToken> cancel) {
  if (nodeId.size() != 33) co_return fail("commando: node id must be a 33-byte compressed key");
  auto hp = splitHostPort(hostPort);
  if (!hp) co_return fail(hp.error());
  if (requestJson.size() + 10 > kMaxMessage) co_return fail("commando: request too large");

  // A request whose client has gone, or a host holding all its slots, is
  // refused before any key is made or anything resolved or opened.
  if (cancel && cancel->cancelled()) co_return fail(exec::kCancelledText);

  // A fresh static key for this call only.
  Key32 local;
  do crypto::randomBytes(local.data(), local.size());
  while (!crypto::validSecretKey(local.data()));
  auto ini = Initiator::create(local, nodeId);
  if (!ini) co_return fail(ini.error());

  Conn c(cancel);
  c.setDeadline(Clock::now() + options.connectTimeout,
                Sprintf("commando: connection to %s:%s timed out after %ds", hp->first, hp->second,
                        seconds(options.connectTimeout)));
  // A name is resolved on the blocking executor (a wait on the name
  // server, not counted as CPU work): neither the shared loop nor the
  // caller's io thread ever waits on a name server.
  auto resolve = [host = hp->first, port = hp->second] {
    exec::BlockingWait waiting;
    tcp::resolver resolver(loop());
    error_code ec;
    auto found = resolver.resolve(host, port, ec);
    return std::pair{ec, found};
  };
  auto resolved = co_await exec::offload(std::move(resolve), cancel);
  if (resolved.first) co_return fail(Sprintf("dial tcp %s:%s: %s", hp->first, hp->second, resolved.first.message()));
  if (auto ok = co_await c.connect(hp->first, hp->second, resolved.second, options.allowAddress); !ok)
    co_return fail(ok.error());
  auto act1 = ini->act1();
  if (!act1) co_return fail(act1.error());
  if (auto ok = co_await c.write(*act1); !ok) co_return fail(ok.error());
  auto act2 = co_await c.read(kAct2Size);
  if (!act2) {
    // A node that does not own the key we expect hangs up here.
    if (act2.error().isTimeout() || act2.error().text == exec::kCancelledText) co_return fail(act2.error());
    co_return fail(Sprintf("noise: act two read failed: %s", act2.error().text));
  }
  auto done = ini->act2(act2->data(), act2->size());
  if (!done) co_return fail(done.error());
  if (auto ok = co_await c.write(done->first); !ok) co_return fail(ok.error());
  Transport& t = done->second;

  c.setDeadline(Clock::now() + options.replyTimeout,
                Sprintf("commando: no reply within %ds", seconds(options.replyTimeout)));
  // init: global features (u16 length 0), local features (u16 length 0).
  // Named values: GCC 12 cannot keep a braced list's array in a coroutine frame.
  const Bytes initMessage = withType(kTypeInit, Bytes(4, 0));
  if (auto ok = co_await sendMessage(c, t, initMessage); !ok) co_return fail(ok.error());
  if (auto peerInit = co_await readMessage(c, t); !peerInit) co_return fail(peerInit.error());

  Bytes req;
  for (int i = 7; i >= 0; --i) req.push_back(static_cast<uint8_t>(requestId >> (8 * i)));
  req.insert(req.end(), requestJson.begin(), requestJson.end());
  const Bytes request = withType(kTypeRequest, req);
  if (auto ok = co_await sendMessage(c, t, request); !ok) co_return fail(ok.error());

  std::string reply;
  for (;;) {
    auto m = co_await readMessage(c, t);
    if (!m) co_return fail(m.error());
    if (m->size() < 2) co_return fail("read too small");
    uint16_t type = static_cast<uint16_t>((*m)[0] << 8 | (*m)[1]);
    if (type != kTypeReplyMore && type != kTypeReplyLast) continue;
    if (m->size() < 2 + 8) co_return fail("commando reply part too short");
    if (reply.size() + (m->size() - 10) > options.maxReply) co_return fail("commando reply too large");
    reply.append(reinterpret_cast<const char*>(m->data()) + 10, m->size() - 10);
    if (type == kTypeReplyLast) break;
  }
  c.close();
  co_return reply;
}

Result<std::string> commandoCall(std::string_view hostPort, const std::vector<uint8_t>& nodeId,
                                 std::string_view requestJson, uint64_t requestId, const CommandoOptions& options) {
  return exec::runToEnd(commandoCallAsync(std::string(hostPort), nodeId, std::string(requestJson), requestId, options,
                                          exec::currentCancel()));
}

}  // namespace hg::ln
