// WsTransport over plain TCP (ws://): construction and the TCP connection.
#include "platform/nostr/relay_ws_plain.h"

namespace hg::nostr {

namespace ws {

PlainTransport::PlainTransport(asio::io_context& ioc) : ws_(ioc) {}

void PlainTransport::connect(const std::vector<tcp::endpoint>& eps, Done done) { ws::connect(ws_, eps, std::move(done)); }

bool PlainTransport::setServerName(const std::string&) { return false; }

void PlainTransport::tlsHandshake(const std::string&, Done done) { done(asio::error::operation_not_supported); }

void PlainTransport::shut() { ws::shut(ws_); }

}  // namespace ws

std::unique_ptr<WsTransport> makePlainWs(boost::asio::io_context& ioc) { return std::make_unique<ws::PlainTransport>(ioc); }

}  // namespace hg::nostr
