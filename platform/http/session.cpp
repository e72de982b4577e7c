#include "platform/http/session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <utility>

#include "platform/base/netaddr.h"
#include "platform/base/text.h"

namespace hg::http {

using text::equalFold;

void Session::start() {
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  auto peer = sock_.remote_endpoint(ec);
  if (!ec) {
    peerIp_ = peer.address().to_string();  // a mapped IPv4 address counts as its IPv4 form
    peerKey_ = netaddr::machineKey(peerIp_);
    peerTrusted_ = srv_.clients.trusted(peerIp_);
  }
  // One machine holds at most its share of connections; a proxy trusted
  // to name its clients speaks for many and is exempt.
  if (!peerTrusted_ && srv_.clients.connections.limit() != 0) {
    auto share = srv_.clients.connections.take(peerKey_);
    if (!share) {
      closeSocket();
      return;
    }
    connShare_.emplace(std::move(*share));
  }
  // Reads are tried without waiting first (readAvailable), so the socket
  // does not block; Asio's own operations are unaffected.
  sock_.non_blocking(true, ec);
  readRequest();
}

// Starts the wait until d.at; a wait still running is cancelled and its
// handler, of an older generation, does nothing.
void Session::wait(Deadline& d) {
  std::uint64_t gen = ++d.gen;
  d.waiting = true;
  d.waitEnds = d.at;
  d.timer.expires_at(d.at);
  d.timer.async_wait([self = shared_from_this(), &d, gen](error_code ec) { self->onTimer(d, gen, ec); });
}

void Session::onTimer(Deadline& d, std::uint64_t gen, error_code ec) {
  if (gen != d.gen) return;
  d.waiting = false;
  if (ec || closed_ || d.at == Clock::time_point::max()) return;
  if (d.at > Clock::now()) {
    wait(d);
    return;
  }
  disarm(d);
  // An overdue answer is dropped with the connection.
  if (&d == &writeDeadline_) dropped_ = true;
  closeSocket();
}

void Session::closeSocket() {
  if (closed_) return;
  closed_ = true;
  notIdle();
  connShare_.reset();
  // The waits end now, so they do not hold the session until they expire.
  for (Deadline* d : {&readDeadline_, &writeDeadline_}) {
    disarm(*d);
    if (d->waiting) d->timer.cancel();
  }
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

void Session::notIdle() {
  if (!idleIt_) return;
  srv_.idle.leave(*idleIt_);
  idleIt_.reset();
}

void Session::readRequest() {
  parser_ = std::make_unique<RequestParser>();
  parser_->body_limit(srv_.opt.maxBody);
  parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.maxHeader));
  dropped_ = false;
  // A keep-alive client has mostly sent its next request by the time the
  // answer to the last one is written: it is read at once, without a wait.
  if (buffer_.size() > 0 || readAvailable()) {
    readHeaders();
    return;
  }
  if (!closed_) waitForRequest();
}

bool Session::readAvailable() {
  error_code ec;
  std::size_t n = sock_.read_some(buffer_.prepare(4096), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) return false;
  if (ec) {
    closeSocket();
    return false;
  }
  buffer_.commit(n);
  return true;
}

void Session::waitForRequest() {
  // Idle wait for the first byte of the next request. A wait for readiness,
  // not a read: the read is readAvailable's, once the bytes are there.
  armRead(srv_.opt.readTimeout);
  idleIt_ = srv_.idle.enter(shared_from_this());
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->notIdle();
    if (ec || self->closed_) {
      self->closeSocket();
      return;
    }
    if (self->readAvailable())
      self->readHeaders();
    else if (!self->closed_)
      self->waitForRequest();  // woken with nothing to read
  });
}

void Session::readHeaders() {
  // Headers whole in the buffer are parsed here; the read goes on only for
  // a request that is still arriving.
  error_code ec;
  parser_->eager(false);
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec != bhttp::error::need_more) {
    onHeaders(ec);
    return;
  }
  armRead(srv_.opt.readTimeout);
  bhttp::async_read_header(sock_, buffer_, *parser_,
                           [self = shared_from_this()](error_code e, std::size_t) { self->onHeaders(e); });
}

void Session::onHeaders(error_code ec) {
  if (closed_) return;
  if (ec) {
    readFailed(ec, true);
    return;
  }
  armWrite();
  auto& msg = parser_->get();
  if (bodyLengthUnknown(msg)) {
    failAndClose(400, "400 Bad Request: unsupported transfer encoding");
    return;
  }
  if (auto len = parser_->content_length(); len && *len > srv_.opt.maxBody) {
    failAndClose(413, "413 Request Entity Too Large");
    return;
  }
  if (parser_->is_done()) {
    onBody({});
    return;
  }
  auto expect = msg[bhttp::field::expect];
  if (msg.version() >= 11 && equalFold(expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto then = [self = shared_from_this()](error_code e, std::size_t) {
      if (e) {
        self->closeSocket();
        return;
      }
      self->readBody();
    };
    net::async_write(sock_, net::buffer(kContinue.data(), kContinue.size()), std::move(then));
    return;
  }
  readBody();
}

void Session::readBody() {
  bhttp::async_read(sock_, buffer_, *parser_,
                    [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
}

void Session::onBody(error_code ec) {
  if (closed_) return;
  if (ec) {
    readFailed(ec, false);
    return;
  }
  disarmRead();
  auto msg = parser_->release();
  parser_.reset();

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  is11_ = msg.version() >= 11;
  keepAlive_ = msg.keep_alive();
  int hosts = 0;
  for (auto& f : msg) {
    if (f.name() == bhttp::field::host) ++hosts;
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  req.body = std::move(msg.body());
  if (!parseTarget(req.target, req)) {
    failAndClose(400, "400 Bad Request");
    return;
  }
  if (hosts > 1) {
    failAndClose(400, "400 Bad Request: too many Host headers");
    return;
  }
  if (is11_ && hosts == 0 && req.method != "CONNECT") {
    failAndClose(400, "400 Bad Request: missing required Host header");
    return;
  }
  head_ = req.method == "HEAD";
  if (!req.parseFields()) {
    ResponseWriter w;
    httpError(w, "400 Bad Request: too many fields", 400);
    respond(std::move(w));
    return;
  }
  dispatch(std::move(req));
}

void Session::readFailed(error_code ec, bool inHeaders) {
  if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
      ec == net::error::connection_reset)
    closeSocket();
  else if (inHeaders && ec == bhttp::error::header_limit)
    failAndClose(431, "431 Request Header Fields Too Large");
  else if (ec == bhttp::error::body_limit)
    failAndClose(413, "413 Request Entity Too Large");
  else
    failAndClose(400, "400 Bad Request");
}

void Session::failAndClose(int status, std::string_view text) {
  keepAlive_ = false;
  is11_ = true;
  head_ = false;
  ResponseWriter w;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("Connection", "close");
  w.writeHeader(status);
  w.write(text);
  armWrite();
  respond(std::move(w));
}

void Session::lingerClose() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  armRead(std::chrono::milliseconds(500));
  if (!drainBuf_) drainBuf_ = std::make_unique<char[]>(kDrainBytes);
  drain();
}

void Session::drain() {
  auto then = [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) {
      self->closeSocket();
      return;
    }
    self->drain();
  };
  sock_.async_read_some(net::buffer(drainBuf_.get(), kDrainBytes), std::move(then));
}

}  // namespace hg::http
