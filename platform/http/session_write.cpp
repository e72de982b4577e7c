// Writing an answer: its bytes built by writeAnswer() (wire.h), then the
// afterWrite hooks, then the next request or the close.
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <utility>

#include "platform/http/session.h"
#include "platform/log/log.h"

namespace hg::http {

namespace {

void runHooks(std::vector<std::function<void()>> hooks) {
  for (auto& fn : hooks) {
    try {
      if (fn) fn();
    } catch (const std::exception& e) {
      log.error().err(e.what()).msg("after-write hook failed");
    } catch (...) {
      log.error().err("unknown exception").msg("after-write hook failed");
    }
  }
}

}  // namespace

void Session::answered() {
  if (!answering_) return;
  answering_ = false;
  srv_.inFlight.add(0, -1);
}

void Session::respond(ResponseWriter w) {
  if (closed_ || dropped_) {
    runHooks(w.takeAfterWrite());
    answered();
    return;
  }
  bool close = !keepAlive_ || containsTokenFold(w.header("Connection"), "close") || srv_.draining.load();
  // Built in out_, whose capacity is kept from the previous answer.
  const bool shared = writeAnswer(out_, w, {.is11 = is11_, .close = close, .headOnly = head_});
  sharedBody_ = shared ? w.takeSharedBody() : nullptr;
  closeAfter_ = close;
  // Only the hooks outlive this: the body and headers are in out_ now,
  // so a connection holds its answer once while the client reads it.
  hooks_ = w.takeAfterWrite();
  auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); };
  if (sharedBody_) {
    const std::array<net::const_buffer, 2> parts{net::buffer(out_), net::buffer(*sharedBody_)};
    net::async_write(sock_, parts, std::move(done));
  } else {
    net::async_write(sock_, net::buffer(out_), std::move(done));
  }
}

void Session::onWritten(error_code ec) {
  disarmWrite();
  sharedBody_.reset();
  // The buffer is kept for the next answer unless it grew large.
  out_.clear();
  if (out_.capacity() > (64u << 10)) out_.shrink_to_fit();
  runHooks(std::exchange(hooks_, {}));
  answered();
  if (ec || closed_) {
    closeSocket();
    return;
  }
  if (closeAfter_) {
    lingerClose();
    return;
  }
  readRequest();
}

}  // namespace hg::http
