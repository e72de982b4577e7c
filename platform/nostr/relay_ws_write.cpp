// WsTransport over Beast: writing messages and the closing handshake.
#include <boost/beast/websocket.hpp>

#include "platform/nostr/relay_ws_beast.h"

namespace hg::nostr::ws {

// The handler owns the text, so it outlives the write whatever happens to
// the caller's queue meanwhile.
void BeastTransport::write(std::shared_ptr<const std::string> text, Done done) {
  ws_.text(true);
  asio::const_buffer b = asio::buffer(*text);
  ws_.async_write(b, [text = std::move(text), done = std::move(done)](const error_code& ec, std::size_t) { done(ec); });
}

void BeastTransport::close(Done done) {
  ws_.async_close(websocket::close_code::normal, [done = std::move(done)](const error_code& ec) { done(ec); });
}

}  // namespace hg::nostr::ws
