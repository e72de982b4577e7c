// WsTransport over TLS (wss://): reading messages.
#include "platform/nostr/relay_ws_tls.h"

namespace hg::nostr::ws {

void TlsTransport::read(beast::flat_buffer& buf, Done done) { ws::read(ws_, buf, std::move(done)); }

}  // namespace hg::nostr::ws
