// WsTransport over TLS (wss://): the WebSocket handshake.
#include "platform/nostr/relay_ws_tls.h"

namespace hg::nostr::ws {

void TlsTransport::wsHandshake(const std::string& hostHeader, const std::string& target, Done done) {
  ws::handshake(ws_, hostHeader, target, std::move(done));
}

}  // namespace hg::nostr::ws
