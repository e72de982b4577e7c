// The Commando client's network reader against a loopback BOLT 8 peer. The
// peer completes the handshake, then sends the input as messages: records of
// a 2-byte big-endian length and that many bytes, each encrypted as a
// transport message (so mutations reach the reply parts: types, ids,
// joining, limits); the first record answers the client's init, the others
// follow its request. A length of 0xffff sends the rest of the input raw,
// unencrypted, as a broken peer would.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "fuzz/fuzz.h"
#include "platform/ln/commando.h"
#include "platform/ln/noise.h"

namespace {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace hg::ln;

bool readExact(tcp::socket& s, Bytes& b, std::size_t n) {
  b.resize(n);
  boost::system::error_code ec;
  net::read(s, net::buffer(b), ec);
  return !ec;
}

bool readMessage(tcp::socket& s, Transport& t) {
  Bytes h, body;
  if (!readExact(s, h, kLengthHeader)) return false;
  auto len = t.decryptLength(h.data());
  if (!len || !readExact(s, body, *len + kTagSize)) return false;
  return t.decryptBody(body.data(), body.size()).has_value();
}

void peer(tcp::acceptor& acc, const uint8_t* p, std::size_t n) {
  boost::system::error_code ec;
  tcp::socket s(acc.get_executor());
  acc.accept(s, ec);
  if (ec) return;
  s.set_option(tcp::no_delay(true), ec);
  Key32 rs;
  rs.fill(0x21);
  auto resp = Responder::create(rs);
  if (!resp) hg::fuzz::broken("responder key");
  Bytes a1, a3;
  if (!readExact(s, a1, kAct1Size)) return;
  auto a2 = resp->act1(a1.data(), a1.size());
  if (!a2) return;
  net::write(s, net::buffer(*a2), ec);
  if (ec || !readExact(s, a3, kAct3Size)) return;
  auto done = resp->act3(a3.data(), a3.size());
  if (!done) return;
  Transport& t = done->second;
  if (!readMessage(s, t)) return;  // the client's init
  bool first = true;
  while (n >= 2) {
    std::size_t len = std::size_t(p[0]) << 8 | p[1];
    p += 2;
    n -= 2;
    if (len == 0xffff) {
      net::write(s, net::buffer(p, n), ec);
      break;
    }
    len = std::min(len, n);
    auto enc = t.encryptMessage(Bytes(p, p + len));
    p += len;
    n -= len;
    if (!enc) hg::fuzz::broken("a short message does not encrypt");
    net::write(s, net::buffer(*enc), ec);
    if (ec) return;
    if (first && !readMessage(s, t)) return;  // the client's request
    first = false;
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Until the client hangs up.
  Bytes rest;
  while (readExact(s, rest, 1)) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Bytes nodeId =
      hg::codec::hexDecode("028d7500dd4c12685d1f568b4c2b5048e8534b873319f3a8daa612b469132ec7f7").value();
  net::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::string hostPort = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  std::thread t([&] { peer(acc, data, size); });
  CommandoOptions opt;
  opt.connectTimeout = std::chrono::seconds(20);
  opt.replyTimeout = std::chrono::seconds(20);
  opt.maxReply = 1 << 16;
  auto r = commandoCall(hostPort, nodeId, R"({"method":"getinfo","params":{},"rune":"x"})", 7, opt);
  if (r && r->size() > opt.maxReply) hg::fuzz::broken("reply above the limit");
  t.join();
  return 0;
}
