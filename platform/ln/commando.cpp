#include "platform/ln/commando.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <optional>

#include "platform/base/format.h"
#include "platform/crypto/crypto.h"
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

// One connection on its own io_context. Every operation runs until it
// completes or the current deadline passes; at the deadline the socket is
// closed, which ends the operation, and the call fails with timeoutText.
class Conn {
 public:
  Conn() : sock_(ioc_) {}
  ~Conn() { close(); }

  void close() {
    error_code ec;
    if (sock_.is_open()) {
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
  }

  void setDeadline(Clock::time_point d, std::string timeoutText) {
    deadline_ = d;
    timeoutText_ = std::move(timeoutText);
  }

  Result<void> connect(const std::string& host, const std::string& port) {
    tcp::resolver resolver(ioc_);
    std::optional<error_code> done;
    tcp::resolver::results_type results;
    resolver.async_resolve(host, port, [&](error_code ec, tcp::resolver::results_type r) {
      done = ec;
      results = std::move(r);
    });
    if (!wait(done, [&] { resolver.cancel(); })) return timeout();
    if (*done) return fail(Sprintf("dial tcp %s:%s: %s", host, port, done->message()));
    done.reset();
    asio::async_connect(sock_, results, [&](error_code ec, const tcp::endpoint&) { done = ec; });
    if (!wait(done, [&] { close(); })) return timeout();
    if (*done) return fail(Sprintf("dial tcp %s:%s: %s", host, port, done->message()));
    // Small messages follow each other unanswered (act three, then init):
    // without this each waits for the peer's delayed acknowledgement.
    error_code ignore;
    sock_.set_option(tcp::no_delay(true), ignore);
    return {};
  }

  Result<void> write(const Bytes& b) {
    std::optional<error_code> done;
    asio::async_write(sock_, asio::buffer(b), [&](error_code ec, std::size_t) { done = ec; });
    if (!wait(done, [&] { close(); })) return timeout();
    if (*done) return fail(Sprintf("write: %s", done->message()));
    return {};
  }

  Result<Bytes> read(std::size_t n) {
    Bytes b(n);
    std::optional<error_code> done;
    asio::async_read(sock_, asio::buffer(b), [&](error_code ec, std::size_t) { done = ec; });
    if (!wait(done, [&] { close(); })) return timeout();
    if (*done) return fail(Sprintf("read: %s", done->message()));
    return b;
  }

 private:
  // Runs the io_context until done is set (true) or the deadline passes
  // (false, after cancelling and draining the operation).
  template <class Cancel>
  bool wait(std::optional<error_code>& done, Cancel cancel) {
    while (!done) {
      auto now = Clock::now();
      if (now >= deadline_) {
        cancel();
        ioc_.restart();
        ioc_.run();  // lets the aborted handler run
        return false;
      }
      ioc_.restart();
      ioc_.run_one_for(deadline_ - now);
    }
    return true;
  }

  std::unexpected<Error> timeout() const { return failKind(Error::Kind::Timeout, timeoutText_); }

  asio::io_context ioc_;
  tcp::socket sock_;
  Clock::time_point deadline_ = Clock::now();
  std::string timeoutText_;
};

// Splits "host:port", "[v6]:port" or "host".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  if (s.empty()) return fail("commando: empty host");
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return fail(Sprintf("commando: invalid host %s", s));
    std::string host(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return std::pair{host, std::string(kDefaultPort)};
    if (rest.front() != ':' || rest.size() < 2) return fail(Sprintf("commando: invalid host %s", s));
    return std::pair{host, std::string(rest.substr(1))};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::pair{std::string(s), std::string(kDefaultPort)};
  if (s.find(':') != colon) return std::pair{std::string(s), std::string(kDefaultPort)};  // bare IPv6
  if (colon == 0 || colon + 1 == s.size()) return fail(Sprintf("commando: invalid host %s", s));
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

Bytes withType(uint16_t type, const Bytes& payload) {
  Bytes m(2 + payload.size());
  m[0] = static_cast<uint8_t>(type >> 8);
  m[1] = static_cast<uint8_t>(type & 0xff);
  std::copy(payload.begin(), payload.end(), m.begin() + 2);
  return m;
}

Result<Bytes> readMessage(Conn& c, Transport& t) {
  auto header = c.read(kLengthHeader);
  if (!header) return fail(header.error());
  auto len = t.decryptLength(header->data());
  if (!len) return fail(len.error());
  auto body = c.read(*len + kTagSize);
  if (!body) return fail(body.error());
  return t.decryptBody(body->data(), body->size());
}

Result<void> sendMessage(Conn& c, Transport& t, const Bytes& m) {
  auto enc = t.encryptMessage(m);
  if (!enc) return fail(enc.error());
  return c.write(*enc);
}

}  // namespace

Result<std::string> commandoCall(std::string_view hostPort, const std::vector<uint8_t>& nodeId,
                                 std::string_view requestJson, uint64_t requestId,
                                 const CommandoOptions& options) {
  if (nodeId.size() != 33) return fail("commando: node id must be a 33-byte compressed key");
  auto hp = splitHostPort(hostPort);
  if (!hp) return fail(hp.error());
  if (requestJson.size() + 10 > kMaxMessage) return fail("commando: request too large");

  // A fresh static key for this call only.
  Key32 local;
  do crypto::randomBytes(local.data(), local.size());
  while (!crypto::validSecretKey(local.data()));
  auto ini = Initiator::create(local, nodeId);
  if (!ini) return fail(ini.error());

  Conn c;
  c.setDeadline(Clock::now() + options.connectTimeout,
                Sprintf("commando: connection to %s:%s timed out after %ds", hp->first, hp->second,
                        seconds(options.connectTimeout)));
  if (auto ok = c.connect(hp->first, hp->second); !ok) return fail(ok.error());
  auto act1 = ini->act1();
  if (!act1) return fail(act1.error());
  if (auto ok = c.write(*act1); !ok) return fail(ok.error());
  auto act2 = c.read(kAct2Size);
  if (!act2) {
    // A node that does not own the key we expect hangs up here.
    if (act2.error().isTimeout()) return fail(act2.error());
    return fail(Sprintf("noise: act two read failed: %s", act2.error().text));
  }
  auto done = ini->act2(act2->data(), act2->size());
  if (!done) return fail(done.error());
  if (auto ok = c.write(done->first); !ok) return fail(ok.error());
  Transport& t = done->second;

  c.setDeadline(Clock::now() + options.replyTimeout,
                Sprintf("commando: no reply within %ds", seconds(options.replyTimeout)));
  // init: global features (u16 length 0), local features (u16 length 0).
  if (auto ok = sendMessage(c, t, withType(kTypeInit, {0, 0, 0, 0})); !ok) return fail(ok.error());
  if (auto peerInit = readMessage(c, t); !peerInit) return fail(peerInit.error());

  Bytes req;
  for (int i = 7; i >= 0; --i) req.push_back(static_cast<uint8_t>(requestId >> (8 * i)));
  req.insert(req.end(), requestJson.begin(), requestJson.end());
  if (auto ok = sendMessage(c, t, withType(kTypeRequest, req)); !ok) return fail(ok.error());

  std::string reply;
  for (;;) {
    auto m = readMessage(c, t);
    if (!m) return fail(m.error());
    if (m->size() < 2) return fail("read too small");
    uint16_t type = static_cast<uint16_t>((*m)[0] << 8 | (*m)[1]);
    if (type != kTypeReplyMore && type != kTypeReplyLast) continue;
    if (m->size() < 2 + 8) return fail("commando reply part too short");
    if (reply.size() + (m->size() - 10) > options.maxReply) return fail("commando reply too large");
    reply.append(reinterpret_cast<const char*>(m->data()) + 10, m->size() - 10);
    if (type == kTypeReplyLast) break;
  }
  c.close();
  return reply;
}

}  // namespace hg::ln
