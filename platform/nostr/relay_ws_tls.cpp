// WsTransport over TLS (wss://): construction, the TCP connection and the
// TLS handshake. Certificates are verified against the system's roots.
#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>

#include "platform/nostr/relay_ws_tls.h"

namespace hg::nostr {

namespace ws {

namespace {

// The client TLS settings, made once: system roots, peer verification.
asio::ssl::context& tlsContext() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

}  // namespace

TlsTransport::TlsTransport(asio::io_context& ioc) : ws_(ioc, tlsContext()) {}

void TlsTransport::connect(const std::vector<tcp::endpoint>& eps, Done done) { ws::connect(ws_, eps, std::move(done)); }

bool TlsTransport::setServerName(const std::string& host) {
  return SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
}

void TlsTransport::tlsHandshake(const std::string& host, Done done) {
  ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
  ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
  ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                   [done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
}

void TlsTransport::shut() { ws::shut(ws_); }

}  // namespace ws

std::unique_ptr<WsTransport> makeTlsWs(boost::asio::io_context& ioc) { return std::make_unique<ws::TlsTransport>(ioc); }

}  // namespace hg::nostr
