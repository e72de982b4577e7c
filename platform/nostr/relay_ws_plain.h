// The plain TCP transport (ws://), internal to relay_ws_plain*.cpp; each
// file compiles some of its members.
// Thread safety: as WsTransport.
#pragma once

#include "platform/nostr/relay_ws_beast.h"

namespace hg::nostr::ws {

using PlainStream = websocket::stream<beast::tcp_stream>;

class PlainTransport final : public WsTransport {
 public:
  explicit PlainTransport(asio::io_context& ioc);
  bool tls() const override { return false; }
  void connect(const std::vector<tcp::endpoint>& eps, Done done) override;
  bool setServerName(const std::string& host) override;
  void tlsHandshake(const std::string& host, Done done) override;
  void wsHandshake(const std::string& hostHeader, const std::string& target, Done done) override;
  void read(beast::flat_buffer& buf, Done done) override;
  void write(std::shared_ptr<const std::string> text, Done done) override;
  void close(Done done) override;
  void shut() override;

 private:
  PlainStream ws_;
};

}  // namespace hg::nostr::ws
