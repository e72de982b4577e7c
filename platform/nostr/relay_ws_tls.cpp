// The bytes of a wss:// connection: TLS over TCP, the server's certificate
// verified against the system's roots and for the host name.
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/base/nodestructor.h"
#include "platform/nostr/relay_ws_beast.h"

namespace hg::nostr::ws {

namespace {

// The client TLS settings, made once: system roots, peer verification.
struct ClientTls {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  ClientTls() {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
  }
};
asio::ssl::context& tlsContext() {
  static NoDestructor<ClientTls> tls;  // never destroyed: relay connections may close while the process exits
  return tls->ctx;
}

class TlsBytes final : public Bytes {
 public:
  explicit TlsBytes(asio::io_context& ioc) : tls_(ioc, tlsContext()) {}
  bool tls() const override { return true; }
  void connect(const std::vector<tcp::endpoint>& eps, Done done) override {
    asio::async_connect(tls_.lowest_layer(), eps,
                        [this, done = std::move(done)](const error_code& ec, const tcp::endpoint&) {
                          // The option needs the tcp::socket itself, which is next_layer();
                          // lowest_layer() gives only its base class.
                          if (!ec) noDelay(tls_.next_layer());
                          done(ec);
                        });
  }
  bool setServerName(const std::string& host) override {
    // The name travels in the first message of the TLS handshake, so this has to be called before
    // tlsHandshake. OpenSSL returns 1 on success, which becomes true.
    return SSL_set_tlsext_host_name(tls_.native_handle(), host.c_str());
  }
  void tlsHandshake(const std::string& host, Done done) override {
    tls_.set_verify_mode(asio::ssl::verify_peer);
    // Verifying the chain alone would accept a valid certificate issued for another host; this
    // callback also matches the certificate to the host. It must be in place before the handshake
    // starts.
    tls_.set_verify_callback(asio::ssl::host_name_verification(host));
    tls_.async_handshake(asio::ssl::stream_base::client, std::move(done));
  }
  void readSome(std::vector<asio::mutable_buffer> buffers, IoDone done) override {
    tls_.async_read_some(buffers, std::move(done));
  }
  void writeSome(std::vector<asio::const_buffer> buffers, IoDone done) override {
    tls_.async_write_some(buffers, std::move(done));
  }
  void teardown(Done done) override { beast::async_teardown(beast::role_type::client, tls_, std::move(done)); }
  void shut() override {
    error_code ec;
    // Closes the TCP socket under the TLS stream without sending close_notify; the orderly end is
    // teardown. Repeated calls do nothing.
    if (tls_.lowest_layer().is_open()) tls_.lowest_layer().close(ec);
  }

 private:
  asio::ssl::stream<tcp::socket> tls_;
};

}  // namespace

std::unique_ptr<Bytes> makeTlsBytes(asio::io_context& ioc) { return std::make_unique<TlsBytes>(ioc); }

}  // namespace hg::nostr::ws
