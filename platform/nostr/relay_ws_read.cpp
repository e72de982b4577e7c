// WsTransport over Beast: reading messages.
#include <boost/beast/websocket.hpp>

#include "platform/nostr/relay_ws_beast.h"

namespace hg::nostr::ws {

void BeastTransport::read(beast::flat_buffer& buf, Done done) {
  ws_.async_read(buf, [done = std::move(done)](const error_code& ec, std::size_t) { done(ec); });
}

}  // namespace hg::nostr::ws
