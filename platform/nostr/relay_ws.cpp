// WsTransport over Beast: construction and the steps below the WebSocket.
#include "platform/nostr/relay_ws_beast.h"

namespace hg::nostr {

namespace ws {

// ws_ keeps a bare pointer into what bytes_ owns, so bytes_ must be declared before ws_:
// declaration order, not this list, decides which is built first and destroyed last.
BeastTransport::BeastTransport(asio::io_context& ioc, std::unique_ptr<Bytes> bytes)
    : bytes_(std::move(bytes)), ws_(ioc.get_executor(), bytes_.get()) {}

bool BeastTransport::tls() const { return bytes_->tls(); }

void BeastTransport::connect(const std::vector<tcp::endpoint>& eps, Done done) {
  bytes_->connect(eps, std::move(done));
}

bool BeastTransport::setServerName(const std::string& host) { return bytes_->setServerName(host); }

void BeastTransport::tlsHandshake(const std::string& host, Done done) { bytes_->tlsHandshake(host, std::move(done)); }

// Goes straight to the byte layer, so no WebSocket closing handshake is sent.
void BeastTransport::shut() { bytes_->shut(); }

}  // namespace ws

// Differs from makeTlsWs only in the byte layer handed over; the WebSocket code above it is
// shared.
std::unique_ptr<WsTransport> makePlainWs(boost::asio::io_context& ioc) {
  return std::make_unique<ws::BeastTransport>(ioc, ws::makePlainBytes(ioc));
}

std::unique_ptr<WsTransport> makeTlsWs(boost::asio::io_context& ioc) {
  return std::make_unique<ws::BeastTransport>(ioc, ws::makeTlsBytes(ioc));
}

}  // namespace hg::nostr
