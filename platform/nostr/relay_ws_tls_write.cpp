// WsTransport over TLS (wss://): writing messages and the closing handshake.
#include "platform/nostr/relay_ws_tls.h"

namespace hg::nostr::ws {

void TlsTransport::write(std::shared_ptr<const std::string> text, Done done) {
  ws::write(ws_, std::move(text), std::move(done));
}

void TlsTransport::close(Done done) { ws::close(ws_, std::move(done)); }

}  // namespace hg::nostr::ws
