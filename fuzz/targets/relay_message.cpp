// Relay messages as the relay client reads them: a loopback WebSocket relay
// takes the client's first message (REQ for a collection, EVENT for a
// publication), sends the input's lines as text messages and closes. "$SUB"
// in a line becomes the subscription id, "$ID" the published event's id, so
// mutations reach the OK and EVENT handling. The first byte picks publish
// (odd) or collect (even).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>

#include "fuzz/fuzz.h"
#include "platform/json/json.h"
#include "platform/nostr/event.h"
#include "platform/nostr/relay.h"

namespace {
namespace net = boost::asio;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
}

// One connection: read the client's message, send the lines, close.
void serveOnce(tcp::acceptor& acc, std::string_view script, const std::string& eventId) {
  boost::system::error_code ec;
  tcp::socket sock(acc.get_executor());
  acc.accept(sock, ec);
  if (ec) return;
  sock.set_option(tcp::no_delay(true), ec);
  ws::stream<tcp::socket> s(std::move(sock));
  s.read_message_max(8 << 20);
  s.accept(ec);
  if (ec) return;
  boost::beast::flat_buffer in;
  s.read(in, ec);
  if (ec) return;
  std::string sub;
  if (auto v = hg::json::parse(boost::beast::buffers_to_string(in.data()));
      v && v->is_array() && v->size() > 1 && (*v)[1].is_string())
    sub = (*v)[1].get<std::string>();
  std::size_t start = 0;
  while (start <= script.size()) {
    std::size_t nl = script.find('\n', start);
    if (nl == std::string_view::npos) nl = script.size();
    std::string line(script.substr(start, nl - start));
    start = nl + 1;
    replaceAll(line, "$SUB", sub);
    replaceAll(line, "$ID", eventId);
    s.text(true);
    s.write(net::buffer(line), ec);
    if (ec) return;  // the client gave up on this relay
  }
  s.close(ws::close_code::normal, ec);
  // Wait for the client's side of the closing handshake.
  while (!ec) s.read(in, ec);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool publish = data[0] & 1;
  std::string_view script = hg::fuzz::text(data + 1, size - 1);

  static const hg::nostr::Event event = [] {
    hg::nostr::Event e;
    e.kind = 9735;
    e.created_at = 1700000000;
    e.content = "fuzz";
    e.tags = std::vector<hg::nostr::Tag>{{"p", std::string(64, 'a')}};
    if (!hg::nostr::sign(e, std::string(63, '0') + "1")) hg::fuzz::broken("sign");
    return e;
  }();

  net::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/";
  std::thread relay([&] { serveOnce(acc, script, event.id); });

  auto deadline = hg::nostr::Clock::now() + std::chrono::seconds(20);
  auto conn = hg::nostr::connectRelay(url, deadline);
  if (conn) {
    if (publish) {
      (void)(*conn)->publish(event, deadline);
    } else {
      hg::nostr::Filter f;
      f.kinds = {9735};
      (void)(*conn)->collect({f, hg::nostr::Filter{}}, deadline, 5);
    }
    (*conn)->close();
  }
  boost::system::error_code ec;
  acc.close(ec);
  relay.join();
  return 0;
}
