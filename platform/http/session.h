// One connection (Session): keep-alive, one request at a time, run by the
// one thread of its io context, so it needs no strand. Created by the
// acceptor (acceptor.cpp) and started on its own thread; no one owns it:
// each pending operation holds it, so it lives while one is pending.
// Its parts by concern: session.cpp (start, deadlines, reading a request,
// closing), session_dispatch.cpp (running the request's handler: here,
// on the blocking executor, or as a coroutine), session_write.cpp (writing
// the answer, then the next request or the close). Internal to hg_http.
// Thread safety: every member runs on the session's io thread, except
// closeIfIdle(), which the acceptor posts there; the blocking executor's
// thread touches no member (it posts the answer back).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exec/cancel.h"
#include "platform/exec/shares.h"
#include "platform/http/connections.h"
#include "platform/http/message.h"
#include "platform/http/server_impl.h"
#include "platform/http/wire.h"

namespace hg::http {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, net::io_context& ctx)
      : srv_(srv),
        sock_(ctx.get_executor()),
        readDeadline_(sock_.get_executor()),
        writeDeadline_(sock_.get_executor()) {}

  tcp::socket& socket() { return sock_; }

  // Takes the client's share of connections (or closes at once when it
  // holds its limit) and reads the first request.
  void start();

  // Closes the connection if it still waits for its next request (the
  // server is short of descriptors).
  void closeIfIdle() {
    if (idleIt_) closeSocket();
  }

 private:
  // A connection timer is armed by storing its deadline. One wait runs per
  // timer; when it fires before the stored deadline (the timer was re-armed
  // meanwhile) it waits again until then, so arming and disarming on every
  // request of a keep-alive connection starts no timer operation. Only a
  // deadline earlier than the running wait's restarts the wait.
  using Clock = std::chrono::steady_clock;
  struct Deadline {
    explicit Deadline(const tcp::socket::executor_type& ex) : timer(ex) {}
    net::steady_timer timer;
    Clock::time_point at = Clock::time_point::max();  // max: disarmed
    Clock::time_point waitEnds{};                     // of the running wait
    std::uint64_t gen = 0;                            // of the running wait
    bool waiting = false;
  };

  // session.cpp: deadlines, reading, closing.
  void arm(Deadline& d, std::chrono::milliseconds after) {
    d.at = Clock::now() + after;
    if (!d.waiting || d.at < d.waitEnds) wait(d);
  }
  static void disarm(Deadline& d) { d.at = Clock::time_point::max(); }
  void wait(Deadline& d);
  void onTimer(Deadline& d, std::uint64_t gen, error_code ec);
  void armRead(std::chrono::milliseconds d) { arm(readDeadline_, d); }
  void disarmRead() { disarm(readDeadline_); }
  void armWrite() { arm(writeDeadline_, srv_.opt.writeTimeout); }
  void disarmWrite() { disarm(writeDeadline_); }

  void closeSocket();
  void notIdle();
  void readRequest();
  // Reads what the client has sent, without waiting: false when nothing
  // was there yet, or the connection ended (then it is closed).
  bool readAvailable();
  // Waits, as an idle connection, until the next request's bytes arrive.
  void waitForRequest();
  void readHeaders();
  void onHeaders(error_code ec);
  void readBody();
  void onBody(error_code ec);
  // A read of the request failed with ec: closes quietly when the client
  // went away, else answers (431 for headers too large, only while reading
  // them; 413 for a body too large; 400 otherwise) and closes.
  void readFailed(error_code ec, bool inHeaders);
  // Writes an error answer and closes: used when the request could not be
  // read whole, so the connection cannot be reused.
  void failAndClose(int status, std::string_view text);
  // Half-closes and reads what the client still sends for a short while, so
  // the answer is not lost to a reset caused by unread input.
  void lingerClose();
  void drain();
  static constexpr std::size_t kDrainBytes = 4096;

  // session_dispatch.cpp: a request read whole and checked, to its handler.
  void dispatch(Request req);
  // Takes the client's share of waiting requests; none when it holds its
  // limit (the request is then answered with its route's refusal).
  bool takeClientShare(const Request& req, std::optional<exec::Share>& out);
  void refuse(const Dispatch& d, const Request& req);
  void runBlocking(Handler h, BeforeHandler before, Request req, std::optional<exec::Share> clientShare);
  void runAsync(AsyncHandler h, BeforeHandler before, Request req, std::optional<exec::Share> clientShare);
  void watchClientGone(std::shared_ptr<exec::CancelToken> cancel);

  // session_write.cpp: the answer onto the wire.
  void respond(ResponseWriter w);
  void onWritten(error_code ec);
  // The request being answered is done with, written or not.
  void answered();

  Server::Impl& srv_;
  tcp::socket sock_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  boost::beast::flat_buffer buffer_;
  // Made for each request and freed once it is read: a connection whose
  // answer is awaited, or that waits idle, holds none.
  std::unique_ptr<RequestParser> parser_;
  std::string out_;
  std::shared_ptr<const std::string> sharedBody_;
  std::vector<std::function<void()>> hooks_;
  // What a lingering close reads and drops; made when lingering starts, so
  // that a connection waiting on its answer holds none.
  std::unique_ptr<char[]> drainBuf_;
  std::string peerIp_;
  std::string peerKey_;
  bool peerTrusted_ = false;
  std::optional<exec::Share> connShare_;
  std::optional<IdleConnections::Place> idleIt_;  // its place in srv_.idle while idle
  bool closed_ = false;
  bool dropped_ = false;
  bool answering_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool is11_ = true;
  bool head_ = false;
};

}  // namespace hg::http
