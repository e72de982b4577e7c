// The TLS transport (wss://), internal to relay_ws_tls*.cpp; each file
// compiles some of its members.
// Thread safety: as WsTransport.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/nostr/relay_ws_beast.h"

namespace hg::nostr::ws {

using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class TlsTransport final : public WsTransport {
 public:
  explicit TlsTransport(asio::io_context& ioc);
  bool tls() const override { return true; }
  void connect(const std::vector<tcp::endpoint>& eps, Done done) override;
  bool setServerName(const std::string& host) override;
  void tlsHandshake(const std::string& host, Done done) override;
  void wsHandshake(const std::string& hostHeader, const std::string& target, Done done) override;
  void read(beast::flat_buffer& buf, Done done) override;
  void write(std::shared_ptr<const std::string> text, Done done) override;
  void close(Done done) override;
  void shut() override;

 private:
  TlsStream ws_;
};

}  // namespace hg::nostr::ws
