// The request line, headers, target and body framing as the server reads
// them off a loopback connection: one server for the whole run, one
// connection per input (written whole, then half-closed, then read until the
// server closes). Routes: a plain one, a blocking one, and the static folder.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <thread>

#include "fuzz/fuzz.h"
#include "platform/base/nodestructor.h"
#include "platform/http/cors.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/staticfs.h"

namespace {
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Running {
  hg::http::Router router;
  std::unique_ptr<hg::http::Server> server;
  Running() {
    router.handle("/echo", [](hg::http::ResponseWriter& w, const hg::http::Request& r) {
      w.write(r.method + " " + r.path + " " + r.host() + " " + r.formValue("name") + " " + r.query("q"));
    });
    router.handle("/block/{user}", [](hg::http::ResponseWriter& w, const hg::http::Request& r) {
      w.write(r.var("user") + r.body);
    }).mayBlock();
    static const hg::EmbeddedFile files[] = {{"static/style.css", "body { color: #222; }\n"}};
    router.handlePrefix("/static/", hg::http::staticFolder(files, "static/"));
    hg::http::ServerOptions opt;
    opt.maxBody = 1 << 16;
    opt.maxHeader = 1 << 16;
    server = std::make_unique<hg::http::Server>(hg::http::cors::wrap(router.dispatcher()), opt);
    if (!server->listen("127.0.0.1", "0")) hg::fuzz::broken("listen");
    std::thread([s = server.get()] { s->run(2); }).detach();  // for the whole run
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static hg::NoDestructor<Running> running;  // never ends: the process does
  net::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  for (int tries = 0; tries < 10; ++tries) {
    sock.close(ec);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), running->server->port()), ec);
    if (ec != net::error::interrupted) break;
  }
  if (ec) hg::fuzz::broken("connect");
  timeval tv{30, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // libFuzzer's timer signal interrupts blocking calls: those are retried.
  for (std::size_t sent = 0; sent < size;) {
    sent += sock.write_some(net::buffer(data + sent, size - sent), ec);
    if (ec == net::error::interrupted) continue;
    if (ec) break;  // the server closed early (a refused request)
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  char buf[8192];
  for (;;) {
    sock.read_some(net::buffer(buf), ec);
    if (ec == net::error::interrupted) continue;
    if (ec == net::error::eof || ec == net::error::connection_reset) break;
    if (ec) {
      std::fprintf(stderr, "read: %s\n", ec.message().c_str());
      hg::fuzz::broken("the server neither answered nor closed");
    }
  }
  return 0;
}
