// One WebSocket client connection (internal to this folder), over TCP for
// ws:// or TLS over TCP for wss://, behind one interface. The relay session
// (relay.cpp) is written once against it, and tests may put a fake in its
// place; the Beast side (relay_ws_beast.h, relay_ws*.cpp) compiles each
// WebSocket operation once, in a file of its own, to keep each file quick
// to compile.
// Every asynchronous operation completes exactly once through its handler,
// on the io_context's thread; shut() makes pending ones complete with an
// error. A write's text is held by the transport until its handler has run.
// Thread safety: used only from the io_context's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/nostr/relay_async.h"

namespace hg::nostr {

class WsTransport {
 public:
  using Done = std::function<void(const boost::system::error_code&)>;
  virtual ~WsTransport() = default;

  virtual bool tls() const = 0;
  // TCP connection to the first endpoint that accepts.
  virtual void connect(const std::vector<boost::asio::ip::tcp::endpoint>& eps, Done done) = 0;
  // wss only: the server name sent in the TLS hello; false when refused.
  virtual bool setServerName(const std::string& host) = 0;
  // wss only: the TLS handshake, the peer's certificate verified for host.
  virtual void tlsHandshake(const std::string& host, Done done) = 0;
  // The WebSocket upgrade (messages capped at kMaxMessage bytes).
  virtual void wsHandshake(const std::string& hostHeader, const std::string& target, Done done) = 0;
  // One whole message into buf.
  virtual void read(boost::beast::flat_buffer& buf, Done done) = 0;
  // One text message.
  virtual void write(std::shared_ptr<const std::string> text, Done done) = 0;
  // The closing handshake (normal closure).
  virtual void close(Done done) = 0;
  // Closes the socket now.
  virtual void shut() = 0;
};

std::unique_ptr<WsTransport> makePlainWs(boost::asio::io_context& ioc);
std::unique_ptr<WsTransport> makeTlsWs(boost::asio::io_context& ioc);

// A session whose transports come from makeTransport (tests use fakes).
using TransportFactory = std::function<std::unique_ptr<WsTransport>(const RelayUrl&)>;
std::shared_ptr<AsyncRelay> makeAsyncRelayOver(const std::shared_ptr<boost::asio::io_context>& ioc,
                                               TransportFactory makeTransport, RelayOptions options = {});

}  // namespace hg::nostr
