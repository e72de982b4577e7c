/*
 * Turns a relay URL into a live WebSocket session and runs requests over it, asynchronously or as
 * blocking calls. An asynchronous session resolves the name, filters the addresses, connects,
 * performs the TLS and WebSocket handshakes, then keeps one read pending and feeds each message to
 * the waiting operation or to a stream. One operation slot and one timer are shared by connect,
 * publish, collect and close, so each completion first checks that its operation is still the
 * pending one. Outgoing texts pass through a queue with one write in flight. The blocking wrapper
 * posts each operation to the shared loop and sleeps until its completion stores a result.
 */
#include "platform/nostr/relay.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/format.h"
#include "platform/base/nodestructor.h"
#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/exec/cancel.h"
#include "platform/exec/exec.h"
#include "platform/nostr/relay_async.h"
#include "platform/nostr/relay_resolve.h"
#include "platform/nostr/relay_ws.h"

namespace hg::nostr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Result<RelayUrl> parseRelayUrl(std::string_view url) {
  RelayUrl u;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail(Sprintf("relay url %s: scheme must be ws or wss", url));
  }
  // The authority ends at the first of '/', '?' or '#'. After the scheme, "h:7000?x=1#f" gives
  // authority "h:7000" and target "/?x=1": the fragment is cut and a bare query gets a leading
  // slash.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view t = rest.substr(end);
    if (auto h = t.find('#'); h != std::string_view::npos) t = t.substr(0, h);
    u.target = t.starts_with('?') ? "/" + std::string(t) : std::string(t);
  }
  if (u.target.empty()) u.target = "/";
  // Checked before the host is split off, because a colon inside user info would otherwise be
  // taken for the port separator.
  if (authority.find('@') != std::string_view::npos) return fail(Sprintf("relay url %s: user info not allowed", url));
  std::string_view portText;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(Sprintf("relay url %s: bad IPv6 host", url));
    // Brackets are stripped here, since the resolver and the address parser take the bare form;
    // wsHandshake puts them back for the Host header.
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail(Sprintf("relay url %s: bad port", url));
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail(Sprintf("relay url %s: missing host", url));
  // The name later goes into the Host header, so spaces and control bytes (0x20 and below) are
  // refused. The cast keeps bytes from 0x80 up from comparing as negative and being refused too.
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return fail(Sprintf("relay url %s: bad host", url));
  // A colon with nothing after it counts as no port, so "h:" gets the default of its scheme.
  if (portText.empty()) {
    u.port = u.tls ? "443" : "80";
  } else {
    // Five digits bound p to 99999, so the sum below cannot overflow an int before the range
    // check.
    if (portText.size() > 5) return fail(Sprintf("relay url %s: bad port", url));
    int p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return fail(Sprintf("relay url %s: bad port", url));
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return fail(Sprintf("relay url %s: bad port", url));
    u.port = std::string(portText);
  }
  return u;
}

// Filters are alternatives, while the conditions inside one filter must all hold. The limit member
// plays no part here; it is only sent to the relay.
bool matchesFilters(const Event& e, const std::vector<Filter>& filters) {
  auto in = [](const std::vector<std::string>& list, const std::string& v) {
    if (list.empty()) return true;
    for (const auto& x : list)
      if (x == v) return true;
    return false;
  };
  for (const auto& f : filters) {
    if (!in(f.ids, e.id) || !in(f.authors, e.pubkey)) continue;
    if (!f.kinds.empty()) {
      bool kindOk = false;
      for (int k : f.kinds) kindOk |= k == e.kind;
      if (!kindOk) continue;
    }
    if (f.since > 0 && e.created_at < f.since) continue;
    bool tagsOk = true;
    // Each tag name must be met by some tag of the event, and any one of its values will do. With
    // "p" mapped to {a, b}, the tag ["p", "b"] matches and ["p"] alone does not, having no value.
    // An empty value list accepts any value but still needs the tag.
    for (const auto& [name, values] : f.tags) {
      bool found = false;
      if (e.tags)
        for (const auto& t : *e.tags)
          if (t.size() > 1 && t[0] == name && in(values, t[1])) found = true;
      tagsOk &= found;
    }
    if (!tagsOk) continue;
    return true;
  }
  // Reached when no filter accepted the event: false if there were filters to fail, true if the
  // list was empty.
  return filters.empty();
}

namespace {

// Members at their empty or zero default are left out: an empty list here means no restriction,
// while an empty array sent to a relay could be read as matching nothing.
json::Value filterToJson(const Filter& f) {
  json::Value v = json::Value::object();
  if (!f.ids.empty()) v["ids"] = f.ids;
  if (!f.authors.empty()) v["authors"] = f.authors;
  if (!f.kinds.empty()) v["kinds"] = f.kinds;
  for (const auto& [name, values] : f.tags) v["#" + name] = values;
  if (f.since > 0) v["since"] = f.since;
  if (f.limit > 0) v["limit"] = f.limit;
  return v;
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Must be owned by a shared_ptr, because the handlers it starts hold shared_from_this() to keep it
// alive until they have run. All its state is touched from the io_context's thread alone, hence no
// locks.
class Session : public AsyncRelay, public std::enable_shared_from_this<Session> {
 public:
  Session(const std::shared_ptr<asio::io_context>& ioc, TransportFactory makeTransport, RelayOptions options)
      : ioc_(*ioc),
        iocWeak_(ioc),
        timer_(*ioc),
        makeTransport_(std::move(makeTransport)),
        allowAddress_(std::move(options.allowAddress)) {}

  void connect(std::string_view url, Clock::time_point deadline, Done done) override {
    // A session connects once. A URL that fails to parse leaves it Idle, so another connect may
    // follow; a later failure ends it for good.
    if (op_ != Op::None || state_ != State::Idle) return post(std::move(done), fail("relay: connect while busy or used"));
    auto u = parseRelayUrl(url);
    if (!u) return post(std::move(done), fail(u.error()));
    url_ = *u;
    state_ = State::Connecting;
    op_ = Op::Connect;
    doneVoid_ = std::move(done);
    ws_ = makeTransport_(url_);
    // The socket is shut before the caller hears of the timeout. Steps still in flight then
    // complete with op_ no longer Connect and return without effect.
    arm(deadline, [this] {
      hardClose();
      finishVoid(failKind(Error::Kind::Timeout, "connect: deadline passed"));
    });
    resolve();
  }


  void publish(const Event& e, Clock::time_point deadline, Done done) override {
    if (op_ != Op::None) return post(std::move(done), fail("relay: another operation is pending"));
    if (state_ != State::Open) return post(std::move(done), fail(notOpenText()));
    op_ = Op::Publish;
    doneVoid_ = std::move(done);
    // The OK is matched by this id, so a late answer to an earlier, timed-out publish of another
    // event is not mistaken for this one. A publish timeout leaves the connection open.
    waitId_ = e.id;
    arm(deadline, [this] { finishVoid(failKind(Error::Kind::Timeout, "publish: no answer from relay before the deadline")); });
    json::Value msg = json::Value::array({"EVENT", eventToJson(e)});
    enqueue(json::encode(msg, false));
  }

  void collect(const std::vector<Filter>& filters, Clock::time_point deadline, std::size_t maxEvents,
               Collected done) override {
    if (op_ != Op::None) return postEvents(std::move(done), fail("relay: another operation is pending"));
    if (state_ != State::Open) return postEvents(std::move(done), fail(notOpenText()));
    op_ = Op::Collect;
    doneEvents_ = std::move(done);
    filters_ = filters;
    events_.clear();
    keptBytes_ = 0;
    maxEvents_ = maxEvents;
    // A fresh id of 16 hex digits per collection keeps late events of a previous one from being
    // counted in this one.
    subId_ = codec::hexEncode(crypto::randomBytes(8));
    json::Value msg = json::Value::array({"REQ", subId_});
    for (const auto& f : filters) msg.push_back(filterToJson(f));
    // The deadline is the normal end of a collection: it completes with what was gathered, not
    // with a timeout error.
    arm(deadline, [this] { finishCollect(); });
    enqueue(json::encode(msg, false));
  }

  void close(Clock::time_point deadline, std::function<void()> done) override {
    // Handlers are dropped first, so nothing is delivered to a stream or to the ended handler once
    // the caller has asked to close.
    streams_.clear();
    onEnded_ = nullptr;
    if (op_ != Op::None) abandonPending();
    if (state_ != State::Open) {
      hardClose();
      asio::post(ioc_, std::move(done));
      return;
    }
    op_ = Op::Close;
    doneClose_ = std::move(done);
    closing_ = true;
    arm(deadline, [this] {
      hardClose();
      finishClose();
    });
    // The close frame must not overlap a write in progress. If one is in flight, its completion
    // drains the queue, including the CLOSE that an abandoned collection just added, and then
    // starts the handshake.
    if (!writing_) startClose();
  }

  bool stream(const std::string& subId, const std::vector<Filter>& filters, Stream handlers) override {
    if (state_ != State::Open || closing_) return false;
    // Registered before the REQ is queued, so the first answer finds its entry. Using a subId
    // again replaces the earlier filters and handlers. The operation slot is not involved, so this
    // works while a publish or collect is pending.
    streams_[subId] = StreamEntry{filters, std::move(handlers)};
    json::Value msg = json::Value::array({"REQ", subId});
    for (const auto& f : filters) msg.push_back(filterToJson(f));
    enqueue(json::encode(msg, false));
    return true;
  }

  void unstream(const std::string& subId) override {
    // The entry goes first, so events already on their way find no stream and are dropped. An
    // unknown subId sends nothing.
    if (streams_.erase(subId) && state_ == State::Open && !closing_)
      enqueue(json::encode(json::Value::array({"CLOSE", subId}), false));
  }

  void onEnded(std::function<void(const std::string&)> handler) override { onEnded_ = std::move(handler); }

 private:
  enum class State { Idle, Connecting, Open, Ended };
  enum class Op { None, Connect, Publish, Collect, Close };

  // Reports a refused call through the loop instead of from inside the call, so the caller's
  // completion does not run before the call has returned.
  void post(Done done, Result<void> r) {
    asio::post(ioc_, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }
  void postEvents(Collected done, Result<std::vector<Event>> r) {
    asio::post(ioc_, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }

  std::string notOpenText() const {
    return endReason_.empty() ? std::string("relay: not connected") : "relay: connection closed: " + endReason_;
  }

  // One timer serves the pending operation; the generation count makes a
  // wake-up that was already queued when the timer moved on harmless.
  void arm(Clock::time_point deadline, std::function<void()> onExpiry) {
    ++timerGen_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), gen = timerGen_, onExpiry = std::move(onExpiry)](
                          const boost::system::error_code& ec) {
      // Cancelling cannot recall a handler that is already queued, and that one arrives without an
      // error; only the generation tells it apart. If wait 4 is queued when disarm moves the count
      // to 5, it returns here.
      if (ec || gen != self->timerGen_) return;
      onExpiry();
    });
  }
  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  void finishVoid(Result<void> r) {
    if (op_ != Op::Connect && op_ != Op::Publish) return;
    // The slot, the timer and the stored callback are all cleared before the callback runs,
    // because it may start the next operation at once and its new state must not be overwritten
    // afterwards.
    op_ = Op::None;
    disarm();
    auto done = std::move(doneVoid_);
    doneVoid_ = nullptr;
    if (done) done(std::move(r));
  }

  void finishCollect() {
    if (op_ != Op::Collect) return;
    op_ = Op::None;
    disarm();
    // Sent only while the connection is open. When the connection's end finishes the collection,
    // the state is already Ended and the events kept so far are still returned.
    if (state_ == State::Open) enqueue(json::encode(json::Value::array({"CLOSE", subId_}), false));
    auto done = std::move(doneEvents_);
    doneEvents_ = nullptr;
    std::vector<Event> events = std::move(events_);
    events_.clear();
    if (done) done(std::move(events));
  }

  void finishClose() {
    if (op_ != Op::Close) return;
    op_ = Op::None;
    disarm();
    auto done = std::move(doneClose_);
    doneClose_ = nullptr;
    if (done) done();
  }

  // Close called while another operation waits: that one ends now.
  void abandonPending() {
    if (op_ == Op::Collect) {
      finishCollect();
    } else if (op_ == Op::Connect || op_ == Op::Publish) {
      finishVoid(fail("relay: closed by the caller"));
    }
  }

  // Pending operations complete with an error later; a write in flight
  // owns its text, so dropping the queue here is safe.
  void hardClose() {
    if (ws_) ws_->shut();
    // Keeps a more exact reason if one was recorded first; later calls report it through
    // notOpenText.
    if (state_ != State::Ended && endReason_.empty()) endReason_ = "closed";
    state_ = State::Ended;
    writes_.clear();
  }

  // --- connecting -------------------------------------------------------

  void resolve() {
    auto ioc = iocWeak_.lock();
    if (!ioc) return failConnect("relay: io_context is gone");
    // The look-up holds the io_context strongly, so there is a loop to post the answer to, but the
    // session weakly, so a slow name server does not keep a discarded session alive. The answer is
    // handled on the loop, not on the resolver's thread.
    std::weak_ptr<Session> weak = shared_from_this();
    resolveRelayHost(url_.host, url_.port, [ioc, weak](Resolved r) {
      asio::post(*ioc, [weak, r = std::move(r)]() mutable {
        if (auto self = weak.lock()) self->onResolved(std::move(r));
      });
    });
  }

  void onResolved(Result<std::vector<tcp::endpoint>> eps) {
    // The deadline or a close may have ended the connect meanwhile. As a session connects once,
    // op_ still being Connect proves that this very attempt is pending.
    if (op_ != Op::Connect) return;
    if (!eps) return failConnect(eps.error().text);
    // Only the addresses the rule accepts are ever connected to: the check
    // is on the resolved address itself, not on the name in the URL.
    if (allowAddress_) {
      std::erase_if(*eps, [&](const tcp::endpoint& ep) {
        return !allowAddress_(ep.data(), static_cast<socklen_t>(ep.size()));
      });
      if (eps->empty()) return failConnect("destination address not allowed");
    }
    ws_->connect(*eps, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->op_ != Op::Connect) return;
      if (ec) return self->failConnect("connect: " + ec.message());
      self->onTcp();
    });
  }

  void onTcp() {
    if (!ws_->tls()) return wsHandshake();
    // Server name indication carries host names, not IP literals, so the name is set only for the
    // former. The handshake call gets the host in either case.
    if (!isIpLiteral(url_.host) && !ws_->setServerName(url_.host)) return failConnect("tls: cannot set server name");
    ws_->tlsHandshake(url_.host, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->op_ != Op::Connect) return;
      if (ec) return self->failConnect("tls handshake: " + ec.message());
      self->wsHandshake();
    });
  }

  void wsHandshake() {
    // A colon in the host can only mean IPv6 here, which needs brackets to separate it from the
    // port. The port is added when it differs from the scheme's default: host h with port 7000
    // gives "h:7000", while 443 under TLS gives "h".
    std::string hostHeader = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (url_.port != (url_.tls ? "443" : "80")) hostHeader += ":" + url_.port;
    ws_->wsHandshake(hostHeader, url_.target, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->op_ != Op::Connect) return;
      if (ec) return self->failConnect("websocket handshake: " + ec.message());
      // Open is set before the completion runs so that it can publish or subscribe directly. If it
      // ends the session instead, startRead sees the state and does nothing.
      self->state_ = State::Open;
      self->finishVoid({});
      self->startRead();
    });
  }

  void failConnect(std::string text) {
    hardClose();
    finishVoid(fail(std::move(text)));
  }

  // --- reading ----------------------------------------------------------

  void startRead() {
    if (state_ != State::Open) return;
    ws_->read(buf_, [self = shared_from_this()](const boost::system::error_code& ec) { self->onRead(ec); });
  }

  void onRead(const boost::system::error_code& ec) {
    if (ec) return onEnded(ec == websocket::error::closed ? std::string("closed by relay") : ec.message());
    // With nobody waiting, the message is discarded unparsed. Reading goes on regardless, as it is
    // also how the end of the connection is noticed.
    if (op_ == Op::Publish || op_ == Op::Collect || !streams_.empty()) {
      handleMessage(beast::buffers_to_string(buf_.data()));
    }
    buf_.consume(buf_.size());
    // One large message would otherwise leave its memory tied to the connection for as long as it
    // lives.
    if (buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();
    startRead();
  }

  void onEnded(std::string reason) {
    // A read or write aborted by hardClose lands here, as does the second of two failures. The end
    // has been reported already, so only a waiting close is completed.
    if (state_ == State::Ended) {
      finishClose();
      return;
    }
    if (endReason_.empty()) endReason_ = std::move(reason);
    hardClose();
    streams_.clear();
    // Moved out so that it runs at most once. The handler may call close, which finishes the
    // pending operation itself; op_ is therefore examined only after it returns.
    if (auto ended = std::move(onEnded_); ended && !closing_) ended(endReason_);
    if (op_ == Op::Publish) {
      finishVoid(fail("relay: connection closed: " + endReason_));
    } else if (op_ == Op::Collect) {
      finishCollect();
    } else if (op_ == Op::Close) {
      finishClose();
    }
  }

  void handleMessage(const std::string& text) {
    // A message made of countless members would hold this thread, and every
    // deadline on it, while it is parsed; no relay message needs them.
    auto v = json::parse(text, kMaxMembers);
    if (!v || !v->is_array() || v->size() < 2 || !(*v)[0].is_string() || !(*v)[1].is_string()) return;
    const std::string& type = (*v)[0].get_ref<const std::string&>();
    const std::string& ref = (*v)[1].get_ref<const std::string&>();
    if (op_ == Op::Publish && type == "OK" && ref == waitId_) {
      // Anything but a literal true in third place counts as a refusal, including a missing
      // member. ["OK", id, false, "full"] yields "relay refused the event: full".
      bool accepted = v->size() > 2 && (*v)[2].is_boolean() && (*v)[2].get<bool>();
      std::string message;
      if (v->size() > 3 && (*v)[3].is_string()) message = (*v)[3].get<std::string>();
      if (accepted) return finishVoid({});
      return finishVoid(fail(message.empty() ? std::string("relay refused the event") : "relay refused the event: " + message));
    }
    // Streams are looked up before the collection, so they keep receiving while one is running.
    if (auto s = streams_.find(ref); s != streams_.end()) return handleStreamMessage(type, *v, s);
    if (op_ != Op::Collect || ref != subId_) return;
    if (type == "CLOSED") return finishCollect();
    // The end of stored events falls out here too, which is why a collection keeps listening for
    // new ones.
    if (type != "EVENT" || v->size() < 3) return;
    auto e = eventFromJson((*v)[2]);
    // Events over a limit are dropped before the costly signature check, but the collection runs
    // on to its deadline. With 10 bytes left, an 11-byte content is skipped and a later one of 10
    // bytes still fits. Only contents are counted.
    if (!e || events_.size() >= maxEvents_ || keptBytes_ + e->content.size() > kMaxCollectBytes) return;
    if (!verified(*e, filters_)) return;
    keptBytes_ += e->content.size();
    events_.push_back(std::move(*e));
  }

  // Cheap tests come first and the signature last. The id is recomputed because a signature over
  // the claimed id says nothing about the other fields unless that id is their hash.
  static bool verified(const Event& e, const std::vector<Filter>& filters) {
    if (!matchesFilters(e, filters) || e.id != computeId(e)) return false;
    auto ok = verifySignature(e);
    return ok && *ok;
  }

  struct StreamEntry {
    std::vector<Filter> filters;
    Stream handlers;
  };

  // A handler may end its own or another subscription, or close the
  // connection: it is called on a copy, after the look-up is done with.
  void handleStreamMessage(const std::string& type, const json::Value& v,
                           std::map<std::string, StreamEntry>::iterator s) {
    if (type == "EOSE") {
      if (auto h = s->second.handlers.onEose) h();
    } else if (type == "CLOSED") {
      std::string message = v.size() > 2 && v[2].is_string() ? v[2].get<std::string>() : std::string();
      auto h = std::move(s->second.handlers.onClosed);
      // Erased before the handler runs, so the handler can open a new stream under the same subId
      // without having it removed afterwards.
      streams_.erase(s);
      if (h) h(message);
    } else if (type == "EVENT" && v.size() > 2) {
      auto e = eventFromJson(v[2]);
      if (!e || !verified(*e, s->second.filters)) return;
      if (auto h = s->second.handlers.onEvent) h(std::move(*e));
    }
  }

  // --- writing ----------------------------------------------------------

  void enqueue(std::string text) {
    // Text queued after the end is dropped silently; the operation behind it is completed by
    // whatever ended the connection.
    if (state_ != State::Open) return;
    writes_.push_back(std::move(text));
    if (!writing_) doWrite();
  }

  // The message in flight leaves the queue and is owned by the write until
  // it completes: a hard close may empty the queue at any time.
  void doWrite() {
    // Needs a non-empty queue and no write in flight. Each completion starts the next write, so
    // messages leave in the order they were queued.
    writing_ = true;
    auto text = std::make_shared<const std::string>(std::move(writes_.front()));
    writes_.pop_front();
    ws_->write(std::move(text), [self = shared_from_this()](const boost::system::error_code& ec) {
      self->writing_ = false;
      if (ec) return self->onEnded("write: " + ec.message());
      if (!self->writes_.empty() && self->state_ == State::Open) return self->doWrite();
      // Reached with the queue empty, so the close handshake follows everything queued before it.
      if (self->closing_ && self->op_ == Op::Close) self->startClose();
    });
  }

  void startClose() {
    if (state_ != State::Open) {
      hardClose();
      return finishClose();
    }
    // The outcome is ignored because the socket is shut either way. If the deadline came first,
    // op_ is already None and finishClose does nothing.
    ws_->close([self = shared_from_this()](const boost::system::error_code&) {
      self->hardClose();
      self->finishClose();
    });
  }

  asio::io_context& ioc_;
  // Weak because handlers stored in the io_context own the session; a strong reference back would
  // form a cycle.
  std::weak_ptr<asio::io_context> iocWeak_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  TransportFactory makeTransport_;
  std::function<bool(const sockaddr*, socklen_t)> allowAddress_;
  std::unique_ptr<WsTransport> ws_;
  RelayUrl url_;
  beast::flat_buffer buf_;
  std::deque<std::string> writes_;
  bool writing_ = false;
  // Set when an open connection starts closing and not reset. It bars new streams and keeps the
  // ended handler silent.
  bool closing_ = false;
  State state_ = State::Idle;
  std::string endReason_;

  // The single operation slot. None means a new operation may start; the callback belonging to the
  // current value is the one that will be completed.
  Op op_ = Op::None;
  Done doneVoid_;
  Collected doneEvents_;
  std::function<void()> doneClose_;
  std::string waitId_;
  std::string subId_;
  std::vector<Filter> filters_;
  std::vector<Event> events_;
  std::size_t keptBytes_ = 0;
  std::size_t maxEvents_ = 0;
  std::map<std::string, StreamEntry> streams_;
  std::function<void(const std::string&)> onEnded_;
};

// Time allowed for the closing handshake of a blocking connection.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);
// Extra time a blocking call waits for a completion that its own timer
// guarantees; only a fault could use it.
constexpr auto kBackstop = std::chrono::milliseconds(2000);

// A blocking connection: its session lives on the shared relay loop, every
// operation is started there, and the calling thread waits on a condition
// variable (no descriptor of its own), so a call costs its socket alone.
// When the current request's client goes away, the pending operation ends
// at once with kCancelledText and the connection is closed.
class BlockingRelay : public RelayConnection {
 public:
  BlockingRelay() : ioc_(relayLoop()), relay_(makeAsyncRelay(ioc_)) {}

  ~BlockingRelay() override {
    close();
    // The session is released on its own thread, never beside a handler.
    asio::post(*ioc_, [r = std::move(relay_)] {});
  }

  Result<void> connect(std::string_view url, Clock::time_point deadline) {
    return wait<Result<void>>(deadline, [url = std::string(url), deadline](AsyncRelay& r, auto done) {
      r.connect(url, deadline, std::move(done));
    });
  }

  Result<void> publish(const Event& e, Clock::time_point deadline) override {
    // closed_ covers a close or a cancellation on this side. A connection ended by the relay is
    // reported by the session, with its reason.
    if (closed_) return fail("relay: connection closed");
    return wait<Result<void>>(deadline,
                              [e, deadline](AsyncRelay& r, auto done) { r.publish(e, deadline, std::move(done)); });
  }

  Result<std::vector<Event>> collect(const std::vector<Filter>& filters, Clock::time_point deadline,
                                     std::size_t maxEvents) override {
    if (closed_) return fail("relay: connection closed");
    return wait<Result<std::vector<Event>>>(deadline, [filters, deadline, maxEvents](AsyncRelay& r, auto done) {
      r.collect(filters, deadline, maxEvents, std::move(done));
    });
  }

  void close() override {
    if (closed_) return;
    // Set before waiting, so a second call, such as the destructor's after an explicit close,
    // returns at once.
    closed_ = true;
    auto deadline = Clock::now() + (cancelled_ ? Clock::duration::zero() : Clock::duration(kCloseGrace));
    (void)wait<Result<void>>(
        deadline, [deadline](AsyncRelay& r, auto done) { r.close(deadline, [done] { done({}); }); }, false);
  }

 private:
  template <class R>
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;  // under mu
    bool cancelled = false;   // under mu
  };

  // Starts the operation on the loop and waits for it; the session's own
  // timer completes it by the deadline.
  // A close is not cancelled: its own deadline is short already.
  template <class R, class Start>
  R wait(Clock::time_point deadline, Start start, bool cancellable = true) {
    // Must not be called from the loop's own thread: the posted start could not run while that
    // thread waits, and the call would last until the backstop.
    auto p = std::make_shared<Pending<R>>();
    auto relay = relay_;
    asio::post(*ioc_, [relay, p, start = std::move(start)]() mutable {
      start(*relay, [p](R&& r) {
        std::lock_guard l(p->mu);
        // The first result stands.
        if (p->result) return;
        p->result = std::move(r);
        p->cv.notify_one();
      });
    });
    exec::BlockingWait waiting;
    auto registration = exec::CancelToken::onCancel(cancellable ? cancel_ : nullptr, [ioc = ioc_, relay, p] {
      // The token's callback only posts, since the session may be touched on the loop's thread
      // alone. The start was posted earlier, so the close finds the operation pending or already
      // complete.
      asio::post(*ioc, [relay, p] {
        {
          std::lock_guard l(p->mu);
          if (p->result) return;
          p->cancelled = true;
        }
        // Called after the lock is released: closing completes the pending operation on this same
        // thread, and that completion locks the same mutex.
        relay->close(Clock::now(), [] {});
      });
    });
    std::unique_lock l(p->mu);
    if (!p->cv.wait_until(l, deadline + kBackstop, [&] { return p->result.has_value(); }))
      return R(failKind(Error::Kind::Timeout, "relay: operation did not complete"));
    // Tested before the result is used, because an abandoned collection completes with the events
    // it had and would otherwise pass for a success.
    if (p->cancelled) {
      cancelled_ = true;
      closed_ = true;
      return R(fail(exec::kCancelledText));
    }
    return std::move(*p->result);
  }

  std::shared_ptr<asio::io_context> ioc_;
  std::shared_ptr<AsyncRelay> relay_;
  // Taken once, at construction: later calls on this connection watch the token that was current
  // then.
  std::shared_ptr<exec::CancelToken> cancel_ = exec::currentCancel();
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<AsyncRelay> makeAsyncRelayOver(const std::shared_ptr<asio::io_context>& ioc,
                                               TransportFactory makeTransport, RelayOptions options) {
  return std::make_shared<Session>(ioc, std::move(makeTransport), std::move(options));
}

const std::shared_ptr<asio::io_context>& relayLoop() {
  // The io_context itself is not owned, hence the empty deleter. The shared_ptr around it is not
  // destroyed at exit, so sessions can still lock their weak reference to the loop during
  // shutdown.
  static const NoDestructor<std::shared_ptr<asio::io_context>> loop(&exec::runForever(1, "relays"),
                                                                    [](asio::io_context*) {});
  return *loop;
}

std::shared_ptr<AsyncRelay> makeAsyncRelay(const std::shared_ptr<asio::io_context>& ioc, RelayOptions options) {
  // The factory keeps a plain reference to the io_context, as the session does, so the io_context
  // must outlive the session.
  return makeAsyncRelayOver(
      ioc, [&ioc = *ioc](const RelayUrl& u) { return u.tls ? makeTlsWs(ioc) : makePlainWs(ioc); }, std::move(options));
}

Result<std::unique_ptr<RelayConnection>> connectRelay(std::string_view url, Clock::time_point deadline) {
  auto c = std::make_unique<BlockingRelay>();
  auto r = c->connect(url, deadline);
  // On failure the connection is destroyed on return, and its destructor closes the session.
  if (!r) return fail(r.error());
  return std::unique_ptr<RelayConnection>(std::move(c));
}

}  // namespace hg::nostr
