// The Beast side of WsTransport (internal to relay_ws_*.cpp): each operation
// written once for any WebSocket stream. Each transport's members are
// compiled in several files (set-up, handshake, reading, writing and
// closing), as each Beast operation is costly to compile.
// Thread safety: as WsTransport.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/nostr/relay_ws.h"

namespace hg::nostr::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Done = WsTransport::Done;


template <class Ws>
void connect(Ws& ws, const std::vector<tcp::endpoint>& eps, Done done) {
  beast::get_lowest_layer(ws).async_connect(
      eps, [done = std::move(done)](const boost::system::error_code& ec, const tcp::endpoint&) { done(ec); });
}

template <class Ws>
void handshake(Ws& ws, const std::string& hostHeader, const std::string& target, Done done) {
  ws.read_message_max(kMaxMessage);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "harrowgap"); }));
  ws.async_handshake(hostHeader, target, [done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
}

template <class Ws>
void read(Ws& ws, beast::flat_buffer& buf, Done done) {
  ws.async_read(buf, [done = std::move(done)](const boost::system::error_code& ec, std::size_t) { done(ec); });
}

// The handler owns the text, so it outlives the write whatever happens to
// the caller's queue meanwhile.
template <class Ws>
void write(Ws& ws, std::shared_ptr<const std::string> text, Done done) {
  ws.text(true);
  asio::const_buffer b = asio::buffer(*text);
  ws.async_write(b, [text = std::move(text), done = std::move(done)](const boost::system::error_code& ec,
                                                                      std::size_t) { done(ec); });
}

template <class Ws>
void close(Ws& ws, Done done) {
  ws.async_close(websocket::close_code::normal, [done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
}

template <class Ws>
void shut(Ws& ws) {
  boost::system::error_code ec;
  auto& sock = beast::get_lowest_layer(ws).socket();
  if (sock.is_open()) sock.close(ec);
}

}  // namespace hg::nostr::ws
