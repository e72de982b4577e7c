// WsTransport over Beast: the WebSocket handshake.
#include <boost/beast/websocket.hpp>

#include "platform/nostr/relay_ws_beast.h"

namespace hg::nostr::ws {

void BeastTransport::wsHandshake(const std::string& hostHeader, const std::string& target, Done done) {
  // Both settings come before the handshake: the decorator runs while the upgrade request is
  // built, and the size limit then holds from the first message read.
  ws_.read_message_max(kMaxMessage);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "harrowgap"); }));
  ws_.async_handshake(hostHeader, target, [done = std::move(done)](const error_code& ec) { done(ec); });
}

}  // namespace hg::nostr::ws
