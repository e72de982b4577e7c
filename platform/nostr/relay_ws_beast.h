// The Beast side of WsTransport (internal to relay_ws*.cpp). The WebSocket
// stream runs over AnyStream, the bytes of TCP or of TLS over TCP behind
// virtual calls, so each WebSocket operation is compiled once, not once per
// kind of stream; the operations are spread over files of their own
// (relay_ws_handshake.cpp, _read, _write), and each byte stream's own
// operations over relay_ws_plain.cpp and relay_ws_tls.cpp, as every Beast
// operation is costly to compile.
// Thread safety: as WsTransport.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/nostr/relay_ws.h"

namespace hg::nostr::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Done = WsTransport::Done;
using IoDone = std::function<void(const error_code&, std::size_t)>;

// A connection's bytes: TCP, or TLS over TCP. Every operation completes
// later, on the io_context's thread, never inside the call.
class Bytes {
 public:
  virtual ~Bytes() = default;
  virtual bool tls() const = 0;
  virtual void connect(const std::vector<tcp::endpoint>& eps, Done done) = 0;
  virtual bool setServerName(const std::string& host) = 0;
  virtual void tlsHandshake(const std::string& host, Done done) = 0;
  virtual void readSome(std::vector<asio::mutable_buffer> buffers, IoDone done) = 0;
  virtual void writeSome(std::vector<asio::const_buffer> buffers, IoDone done) = 0;
  // The end of the connection after the closing handshake (for TLS its
  // close_notify first), then the socket's close.
  virtual void teardown(Done done) = 0;
  virtual void shut() = 0;
};

// Sets TCP_NODELAY on a connected socket: a request and its answer are
// small messages, each of which would otherwise wait for the peer's delayed
// acknowledgement of the one before.
inline void noDelay(tcp::socket& s) {
  error_code ignore;
  s.set_option(tcp::no_delay(true), ignore);
}

std::unique_ptr<Bytes> makePlainBytes(asio::io_context& ioc);
std::unique_ptr<Bytes> makeTlsBytes(asio::io_context& ioc);

// The stream the WebSocket runs over: an asynchronous read/write stream for
// Beast whose calls go to Bytes. A completion handler is held by a shared
// pointer so that the type-erased completion may be copied.
class AnyStream {
 public:
  using executor_type = asio::io_context::executor_type;

  AnyStream(executor_type ex, Bytes* bytes) : ex_(ex), bytes_(bytes) {}
  executor_type get_executor() noexcept { return ex_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    std::vector<asio::mutable_buffer> v(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [bytes = bytes_](auto h, std::vector<asio::mutable_buffer> b) {
          auto held = std::make_shared<decltype(h)>(std::move(h));
          bytes->readSome(std::move(b), [held](const error_code& ec, std::size_t n) { (*held)(ec, n); });
        },
        handler, std::move(v));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    std::vector<asio::const_buffer> v(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [bytes = bytes_](auto h, std::vector<asio::const_buffer> b) {
          auto held = std::make_shared<decltype(h)>(std::move(h));
          bytes->writeSome(std::move(b), [held](const error_code& ec, std::size_t n) { (*held)(ec, n); });
        },
        handler, std::move(v));
  }

  // Found by Beast: closing on a WebSocket time-out, and the teardown after
  // the closing handshake.
  friend void beast_close_socket(AnyStream& s) { s.bytes_->shut(); }
  friend void teardown(beast::role_type, AnyStream& s, error_code& ec) {
    s.bytes_->shut();
    ec = {};
  }
  template <class Handler>
  friend void async_teardown(beast::role_type, AnyStream& s, Handler&& handler) {
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    s.bytes_->teardown([held](const error_code& ec) { (*held)(ec); });
  }

 private:
  executor_type ex_;
  Bytes* bytes_;
};

using Stream = websocket::stream<AnyStream>;

class BeastTransport final : public WsTransport {
 public:
  BeastTransport(asio::io_context& ioc, std::unique_ptr<Bytes> bytes);
  bool tls() const override;
  void connect(const std::vector<tcp::endpoint>& eps, Done done) override;
  bool setServerName(const std::string& host) override;
  void tlsHandshake(const std::string& host, Done done) override;
  void wsHandshake(const std::string& hostHeader, const std::string& target, Done done) override;  // _handshake.cpp
  void read(beast::flat_buffer& buf, Done done) override;                                          // _read.cpp
  void write(std::shared_ptr<const std::string> text, Done done) override;                         // _write.cpp
  void close(Done done) override;                                                                  // _write.cpp
  void shut() override;

 private:
  std::unique_ptr<Bytes> bytes_;  // before ws_, which refers to it
  Stream ws_;
};

}  // namespace hg::nostr::ws
