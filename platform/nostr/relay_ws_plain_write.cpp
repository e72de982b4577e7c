// WsTransport over plain TCP (ws://): writing messages and the closing handshake.
#include "platform/nostr/relay_ws_plain.h"

namespace hg::nostr::ws {

void PlainTransport::write(std::shared_ptr<const std::string> text, Done done) {
  ws::write(ws_, std::move(text), std::move(done));
}

void PlainTransport::close(Done done) { ws::close(ws_, std::move(done)); }

}  // namespace hg::nostr::ws
