// WsTransport over plain TCP (ws://): the WebSocket handshake.
#include "platform/nostr/relay_ws_plain.h"

namespace hg::nostr::ws {

void PlainTransport::wsHandshake(const std::string& hostHeader, const std::string& target, Done done) {
  ws::handshake(ws_, hostHeader, target, std::move(done));
}

}  // namespace hg::nostr::ws
