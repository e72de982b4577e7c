// WsTransport over plain TCP (ws://): reading messages.
#include "platform/nostr/relay_ws_plain.h"

namespace hg::nostr::ws {

void PlainTransport::read(beast::flat_buffer& buf, Done done) { ws::read(ws_, buf, std::move(done)); }

}  // namespace hg::nostr::ws
