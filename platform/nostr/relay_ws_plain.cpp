// The bytes of a ws:// connection: plain TCP.
#include <boost/asio/connect.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "platform/nostr/relay_ws_beast.h"

namespace hg::nostr::ws {

namespace {

class PlainBytes final : public Bytes {
 public:
  explicit PlainBytes(asio::io_context& ioc) : sock_(ioc) {}
  bool tls() const override { return false; }
  void connect(const std::vector<tcp::endpoint>& eps, Done done) override {
    // Tries the endpoints in order until one accepts; an empty list completes with an error. The
    // handler uses this object, which must therefore outlive the connect.
    asio::async_connect(sock_, eps, [this, done = std::move(done)](const error_code& ec, const tcp::endpoint&) {
      if (!ec) noDelay(sock_);
      done(ec);
    });
  }
  bool setServerName(const std::string&) override { return false; }
  void tlsHandshake(const std::string&, Done done) override {
    // Posted rather than called here, since no operation of Bytes may complete inside its own
    // call.
    asio::post(sock_.get_executor(), [done = std::move(done)] { done(asio::error::operation_not_supported); });
  }
  void readSome(std::vector<asio::mutable_buffer> buffers, IoDone done) override {
    sock_.async_read_some(buffers, std::move(done));
  }
  void writeSome(std::vector<asio::const_buffer> buffers, IoDone done) override {
    sock_.async_write_some(buffers, std::move(done));
  }
  void teardown(Done done) override {
    // In the client role Beast reads until the server ends the connection, and only then shuts
    // down its own side and closes the socket.
    beast::websocket::async_teardown(beast::role_type::client, sock_, std::move(done));
  }
  void shut() override {
    error_code ec;
    // A second call finds the socket closed and does nothing. Closing makes operations still
    // pending complete with an error.
    if (sock_.is_open()) sock_.close(ec);
  }

 private:
  tcp::socket sock_;
};

}  // namespace

std::unique_ptr<Bytes> makePlainBytes(asio::io_context& ioc) { return std::make_unique<PlainBytes>(ioc); }

}  // namespace hg::nostr::ws
