// Listening and accepting: the address bound, the accept chain on the
// acceptor's context with its back-off when descriptors run out, and the
// burst of waiting connections taken in one go.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <string>

#include "platform/base/format.h"
#include "platform/http/server_impl.h"
#include "platform/http/session.h"
#include "platform/log/log.h"

namespace hg::http {

namespace {

bool lackOfDescriptors(const error_code& ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

// The session's own thread runs it from here on.
void startOnItsThread(std::shared_ptr<Session> session) {
  auto ex = session->socket().get_executor();
  net::post(ex, [session = std::move(session)] { session->start(); });
}

}  // namespace

void Server::Impl::startAccept() {
  auto session = std::make_shared<Session>(*this, pickContext());
  acceptor.async_accept(session->socket(), [this, session](error_code ec) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (lackOfDescriptors(ec)) {
        // Idle keep-alive connections give way to new clients first.
        idle.shed();
        // One line per run of failures, and a wait that doubles from 100 ms
        // to 1 s, so a full descriptor table neither spins nor floods the log.
        if (acceptFailures++ == 0) log.error().err(ec.message()).msg("accept failed; retrying in 100ms");
        auto wait = std::chrono::milliseconds(100 << std::min<std::size_t>(acceptFailures - 1, 3));
        acceptRetry.expires_after(std::min(wait, std::chrono::milliseconds(1000)));
        acceptRetry.async_wait([this](error_code e) {
          if (!e) startAccept();
        });
        return;
      }
      // A connection that failed before it was accepted: take the next one.
      startAccept();
      return;
    }
    if (acceptFailures > 0) {
      log.info().num("failures", static_cast<long long>(acceptFailures)).msg("accepting again");
      acceptFailures = 0;
    }
    idle.accepted(session->socket().native_handle());
    startOnItsThread(session);
    acceptMore();
    startAccept();
  });
}

// Takes the connections already waiting behind the one just accepted, up to
// a batch, without a round through the event loop for each. Stops at the
// first failure of any kind: the next async_accept meets it again and
// handles it (the back-off above for lack of descriptors).
void Server::Impl::acceptMore() {
  constexpr int kBatch = 64;
  for (int i = 0; i < kBatch; ++i) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    idle.accepted(fd);
    auto session = std::make_shared<Session>(*this, pickContext());
    error_code ec;
    session->socket().assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    startOnItsThread(std::move(session));
  }
}

Result<void> Server::listen(std::string_view host, std::string_view port) {
  std::string addr = std::string(host) + ":" + std::string(port);
  std::string service = port.empty() ? "0" : std::string(port);
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
    tcp::resolver res(impl_->ioc);
    auto r = res.resolve("::", service, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || r.empty()) return fail(Sprintf("listen tcp %s: %s", addr, ec.message()));
    ep = r.begin()->endpoint();
  } else {
    // "[::1]" is the bracketed form of an IPv6 address, as in URLs.
    std::string_view name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    tcp::resolver res(impl_->ioc);
    auto r = res.resolve(std::string(name), service, tcp::resolver::passive, ec);
    if (ec || r.empty()) return fail(Sprintf("listen tcp %s: %s", addr, ec.message()));
    // A name listens on one of its addresses, an IPv4 one when it has any.
    ep = r.begin()->endpoint();
    for (const auto& entry : r) {
      if (entry.endpoint().address().is_v4()) {
        ep = entry.endpoint();
        break;
      }
    }
  }
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6: listen on every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail(Sprintf("listen tcp %s: socket: %s", addr, ec.message()));
  // A step after the socket is open failed: the socket goes with the error.
  auto failClosing = [&](const char* step) {
    error_code ignore;
    a.close(ignore);
    return fail(Sprintf("listen tcp %s: %s: %s", addr, step, ec.message()));
  };
  a.set_option(net::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) return failClosing("bind");
  a.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) a.native_non_blocking(true, ec);  // acceptMore() must never wait
  if (ec) return failClosing("listen");
  impl_->protocol = ep.protocol();
  return {};
}

unsigned short Server::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace hg::http
