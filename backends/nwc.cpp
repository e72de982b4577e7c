// The Nostr Wallet Connect client. A Wallet is one connection set, living on
// the relay loop thread: every member is touched there only, so it needs no
// lock; the registry that finds a wallet by its URI is the one shared part.
#include "backends/nwc.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "core/outbound.h"
#include "platform/base/format.h"
#include "platform/base/nodestructor.h"
#include "platform/crypto/crypto.h"
#include "platform/exec/completion.h"
#include "platform/ln/bolt11.h"
#include "platform/nostr/relay_async.h"

namespace hg {

namespace {

namespace asio = boost::asio;
using nostr::Clock;

using Answer = std::function<void(Result<json::Value>)>;

// Moves from Idle through Connecting to Ready and back to Idle. A request or watch starts the
// connections, the first info event (or its absence on the relays that opened) makes the set
// Ready, and waiting calls are then sent. The set closes when the last link ends or after an idle
// period without calls or watchers.
class Wallet : public std::enable_shared_from_this<Wallet> {
 public:
  // Its relay connections follow the address rule of s (read here).
  Wallet(NWCParams p, NWCKeys k, const Settings& s)
      : p_(std::move(p)), keys_(k), blocksPrivate_(s.BlockPrivateAddresses), idle_(*nostr::relayLoop()) {
    applyAddressRule(relayOptions_, s);
  }
  // Registry::get shares a cached wallet only when this matches the caller's setting, since the
  // relay options are fixed at construction.
  bool blocksPrivate() const { return blocksPrivate_; }

  // Sends one request (once connected and the info event is read) and
  // completes with the result object of its answer, or fails at deadline
  // (timeout after the call began).
  void request(std::string method, std::string plaintext, Clock::time_point deadline, std::chrono::milliseconds timeout,
               Answer done) {
    // A pending idle wait would otherwise close the links under this new call.
    idle_.cancel();
    uint64_t seq = ++seq_;
    Call& c = calls_[seq];
    c.method = std::move(method);
    c.plaintext = std::move(plaintext);
    c.done = std::move(done);
    // The timer is armed before any connecting, so the time spent reaching a relay and reading the
    // info event counts against the deadline.
    c.timer = std::make_unique<asio::steady_timer>(*nostr::relayLoop(), deadline);
    c.timer->async_wait([self = shared_from_this(), seq, timeout](const boost::system::error_code& ec) {
      // finish cancels the timer, which lands here with an error code. A timeout already queued by
      // then finds its seq gone in finish and does nothing.
      if (ec) return;
      self->finish(seq, failKind(Error::Kind::Timeout, nwcNoAnswerText(timeout)));
    });
    // While Connecting, neither branch applies: the call waits in calls_ with an empty eventId
    // until ready() sends it.
    if (phase_ == Phase::Idle) return start();
    if (phase_ == Phase::Ready) send(seq);
  }

  uint64_t watch(std::string paymentHash, std::function<void(const NWCPayment&)> onPaid) {
    idle_.cancel();
    // Watch ids come from the same counter as calls. The first value is 1, so 0 never names a
    // watcher.
    uint64_t id = ++seq_;
    watchers_[id] = Watcher{std::move(paymentHash), std::move(onPaid)};
    if (phase_ == Phase::Idle) start();
    return id;
  }

  void unwatch(uint64_t id) {
    watchers_.erase(id);
    maybeIdle();
  }

 private:
  enum class Phase { Idle, Connecting, Ready };
  struct Link {
    std::string url;
    std::shared_ptr<nostr::AsyncRelay> relay;
    enum class State { Connecting, Open, Ended } state = State::Connecting;
    bool infoSeen = false;  // the info subscription's stored events are in
    std::string error;
    // The front entry is the one in flight while publishing is true; it is popped only when the
    // relay reports its result.
    std::deque<std::pair<nostr::Event, std::function<void(Result<void>)>>> outbox;
    bool publishing = false;
  };
  struct Call {
    std::string method, plaintext;
    Answer done;
    std::unique_ptr<asio::steady_timer> timer;
    // Empty until send has built the event; ready() picks out the unsent calls by this.
    std::string eventId;
    std::size_t publishesLeft = 0;
    // The first refusal's text, or "-" once some relay has accepted the event.
    std::string refusal;
  };
  struct Watcher {
    std::string paymentHash;
    std::function<void(const NWCPayment&)> onPaid;
  };

  // --- connection set ---------------------------------------------------

  void start() {
    // Encryption and notification kind depend on info_, so a new connection set begins without
    // what the previous one learned.
    phase_ = Phase::Connecting;
    info_.reset();
    infoAt_ = 0;
    links_.clear();
    const auto deadline = Clock::now() + p_.Timeout;
    for (const auto& url : p_.Relays) {
      auto link = std::make_shared<Link>();
      link->url = url;
      link->relay = nostr::makeAsyncRelay(nostr::relayLoop(), relayOptions_);
      links_.push_back(link);
      link->relay->connect(
          url, deadline, [self = shared_from_this(), link](Result<void> r) { self->onConnected(link, std::move(r)); });
    }
  }

  // Callbacks can arrive after closeLinks has dropped their link, even when a new set is already
  // up. Comparing pointers rather than URLs tells an old link from a new one to the same relay.
  bool current(const std::shared_ptr<Link>& link) const {
    for (const auto& l : links_)
      if (l == link) return true;
    return false;
  }

  void onConnected(const std::shared_ptr<Link>& link, Result<void> r) {
    if (!current(link)) return;
    if (!r) return linkDown(link, r.error().text);
    link->state = Link::State::Open;
    // The wallet owns the relay through links_, so handlers stored in the relay hold the wallet
    // weakly; a strong reference would form an ownership cycle.
    std::weak_ptr<Wallet> weak = shared_from_this();
    link->relay->onEnded([weak, link](const std::string& reason) {
      if (auto self = weak.lock()) self->linkDown(link, reason);
    });
    // This subscription is opened before anything is published on the link, so an answer cannot
    // arrive ahead of it.
    nostr::Filter answers;
    answers.kinds = {kNWCAnswerKind};
    answers.authors = {p_.WalletPubkey};
    answers.tags["p"] = {p_.ClientPubkey};
    nostr::AsyncRelay::Stream onAnswers;
    onAnswers.onEvent = [weak](nostr::Event e) {
      if (auto self = weak.lock()) self->onAnswer(e);
    };
    link->relay->stream("answers", {answers}, std::move(onAnswers));
    nostr::Filter info;
    info.kinds = {kNWCInfoKind};
    info.authors = {p_.WalletPubkey};
    info.limit = 1;
    // Runs at the end of stored events and also when the relay closes the subscription: a relay
    // that refuses it has nothing more to tell, and checkInfo must not keep waiting for it.
    auto infoDone = [weak, link] {
      if (auto self = weak.lock()) {
        link->infoSeen = true;
        self->checkInfo();
      }
    };
    link->relay->stream("info", {info},
                        {.onEvent =
                             [weak](nostr::Event e) {
                               if (auto self = weak.lock()) self->onInfo(e);
                             },
                         .onEose = infoDone,
                         .onClosed = [infoDone](const std::string&) { infoDone(); }});
    // A link that opens after the set became Ready missed the loop in ready(), so it subscribes
    // here.
    if (phase_ == Phase::Ready) subscribeNotifications(*link);
  }

  void onInfo(const nostr::Event& e) {
    // The newest info event of all relays counts (it is replaceable).
    if (info_ && e.created_at <= infoAt_) return;
    // A later replacement affects the requests sent after it, as send reads info_ each time. With
    // events dated 100, 90 and 110 arriving in that order, the second is ignored and the third
    // replaces the first.
    info_ = readNWCInfo(e);
    infoAt_ = e.created_at;
    if (phase_ == Phase::Connecting) ready();
  }

  // Without an info event on any relay: NIP-04 and no notifications.
  void checkInfo() {
    // Called whenever a link finishes its info subscription or goes down. With one relay ended,
    // one open and read, and one still connecting, it returns; if the third then fails, linkDown
    // calls again and the defaults are used.
    if (phase_ != Phase::Connecting) return;
    bool anyOpen = false;
    for (const auto& l : links_) {
      if (l->state == Link::State::Connecting) return;
      if (l->state == Link::State::Open && !l->infoSeen) return;
      anyOpen |= l->state == Link::State::Open;
    }
    if (!anyOpen) return;
    if (!info_) info_ = NWCInfo{};
    ready();
  }

  void ready() {
    phase_ = Phase::Ready;
    for (const auto& l : links_)
      if (l->state == Link::State::Open) subscribeNotifications(*l);
    // The numbers are collected first because send can fail a call at once, and finish then erases
    // it from calls_ during the walk.
    std::vector<uint64_t> waiting;
    for (const auto& [seq, c] : calls_)
      if (c.eventId.empty()) waiting.push_back(seq);
    for (uint64_t seq : waiting) send(seq);
  }

  void subscribeNotifications(Link& link) {
    if (!info_ || !info_->paymentNotifications) return;
    nostr::Filter f;
    f.kinds = {info_->nip44 ? kNWCNotificationKind : kNWCNotificationNip04Kind};
    f.authors = {p_.WalletPubkey};
    f.tags["p"] = {p_.ClientPubkey};
    // Reaches 60 seconds back, so a notification published just before the subscription, or
    // stamped by a slightly slower clock, still matches.
    f.since =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
        60;
    std::weak_ptr<Wallet> weak = shared_from_this();
    nostr::AsyncRelay::Stream onNotifications;
    onNotifications.onEvent = [weak](nostr::Event e) {
      if (auto self = weak.lock()) self->onNotification(e);
    };
    link.relay->stream("notifications", {f}, std::move(onNotifications));
  }

  // A relay that could not be reached or has gone. When none is left, every
  // request fails now with the reason, and the next one connects afresh.
  void linkDown(const std::shared_ptr<Link>& link, const std::string& reason) {
    // Both a failed connect and an ended connection lead here; the state check makes each link go
    // down once.
    if (!current(link) || link->state == Link::State::Ended) return;
    const bool wasOpen = link->state == Link::State::Open;
    link->state = Link::State::Ended;
    link->error = Sprintf("%s: %s", link->url, reason);
    // Reporting the queued publications as failed lets publishesLeft count down, so a call that no
    // relay accepted need not wait for its timer.
    for (auto& [event, done] : link->outbox) done(fail("relay connection closed"));
    link->outbox.clear();
    // This link may have been the last one checkInfo was waiting for, so the remaining links are
    // examined again.
    for (const auto& l : links_)
      if (l->state != Link::State::Ended) return checkInfo();
    const std::string text = wasOpen ? "nwc: relay connection closed: " + link->error
                                     : "nwc: cannot reach any relay of the wallet: " + link->error;
    // Closing comes before the calls are failed: the phase is Idle again by then, so a request
    // made after a failure starts a new set.
    closeLinks();
    std::vector<uint64_t> all;
    for (const auto& [seq, c] : calls_) all.push_back(seq);
    for (uint64_t seq : all) finish(seq, fail(text));
  }

  void closeLinks() {
    for (const auto& l : links_) l->relay->close(Clock::now() + std::chrono::seconds(1), [] {});
    // Emptying links_ also makes current() reject late connect and end callbacks of these links.
    links_.clear();
    phase_ = Phase::Idle;
  }

  void maybeIdle() {
    if (!calls_.empty() || !watchers_.empty() || phase_ == Phase::Idle) return;
    // Setting a new expiry cancels the previous wait, so the idle period restarts each time.
    idle_.expires_after(kNWCIdle);
    // The handler owns the wallet, which keeps the registry's weak entry alive and lets a call
    // within the idle period reuse the open connections.
    idle_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->calls_.empty() || !self->watchers_.empty()) return;
      self->closeLinks();
    });
  }

  // --- requests ---------------------------------------------------------

  void send(uint64_t seq) {
    auto it = calls_.find(seq);
    if (it == calls_.end()) return;
    Call& c = it->second;
    auto e = nwcRequestEvent(p_, keys_, info_ && info_->nip44, c.plaintext);
    if (!e) return finish(seq, fail(e.error()));
    // Both records are made before publishing, because the wallet's answer can arrive before the
    // relay confirms the publication.
    c.eventId = e->id;
    byEvent_[e->id] = seq;
    for (const auto& l : links_) {
      if (l->state != Link::State::Open) continue;
      ++c.publishesLeft;
      publish(l, *e, [self = shared_from_this(), seq](Result<void> r) { self->onPublished(seq, std::move(r)); });
    }
  }

  // A connection takes one publication at a time: the rest wait in order.
  void publish(const std::shared_ptr<Link>& link, const nostr::Event& e, std::function<void(Result<void>)> done) {
    link->outbox.emplace_back(e, std::move(done));
    if (!link->publishing) nextPublish(link);
  }

  void nextPublish(const std::shared_ptr<Link>& link) {
    if (link->outbox.empty() || link->state != Link::State::Open) return;
    link->publishing = true;
    link->relay->publish(link->outbox.front().first, Clock::now() + p_.Timeout,
                         [self = shared_from_this(), link](Result<void> r) {
                           link->publishing = false;
                           // linkDown has already answered and cleared the outbox, so there is no
                           // entry left to pop.
                           if (link->outbox.empty()) return;
                           auto done = std::move(link->outbox.front().second);
                           link->outbox.pop_front();
                           done(std::move(r));
                           self->nextPublish(link);
                         });
  }

  // Every relay refused the request: its refusal is the answer.
  void onPublished(uint64_t seq, Result<void> r) {
    auto it = calls_.find(seq);
    // The answer or the timeout may have finished the call before this relay reported.
    if (it == calls_.end()) return;
    Call& c = it->second;
    if (c.publishesLeft > 0) --c.publishesLeft;
    if (r) {
      c.refusal = "-";
      return;
    }
    // If one relay says "blocked" and another accepts, refusal becomes "-" and the call waits for
    // its answer. If both refuse, the call fails with the first text, "blocked".
    if (c.refusal.empty()) c.refusal = r.error().text;
    if (c.publishesLeft == 0 && c.refusal != "-") finish(seq, fail("nwc: no relay took the request: " + c.refusal));
  }

  void onAnswer(const nostr::Event& e) {
    if (!e.tags) return;
    auto ref = byEvent_.end();
    for (const auto& t : *e.tags)
      if (ref == byEvent_.end() && t.size() > 1 && t[0] == "e") ref = byEvent_.find(t[1]);
    // The same answer coming from a second relay ends here, since finish removed the event id with
    // the call.
    if (ref == byEvent_.end()) return;
    uint64_t seq = ref->second;
    auto it = calls_.find(seq);
    if (it == calls_.end()) return;
    auto plain = nwcOpen(e.content, keys_);
    if (!plain) return finish(seq, fail("nwc: cannot read the wallet's answer: " + plain.error().text));
    finish(seq, readNWCAnswer(*plain, it->second.method));
  }

  void onNotification(const nostr::Event& e) {
    auto plain = nwcOpen(e.content, keys_);
    // No single caller is tied to a notification, so an unreadable one is dropped.
    if (!plain) return;
    auto payment = readNWCNotification(*plain);
    if (!payment) return;
    // The callbacks are copied out first so that one of them may change watchers_. Watchers stay
    // registered after firing, and the same notification from two relays fires them twice, so
    // onPaid must tolerate repeats.
    std::vector<std::function<void(const NWCPayment&)>> due;
    for (const auto& [id, w] : watchers_)
      if (w.paymentHash == payment->paymentHash) due.push_back(w.onPaid);
    for (const auto& f : due) f(*payment);
  }

  // Every call ends here, whether by answer, refusal, timeout or loss of the relays. The first to
  // come wins; later ones find no entry.
  void finish(uint64_t seq, Result<json::Value> r) {
    auto it = calls_.find(seq);
    if (it == calls_.end()) return;
    // The callback is moved out and the call erased before it runs, so it sees the wallet without
    // this call. maybeIdle comes last to take account of whatever the callback started.
    Answer done = std::move(it->second.done);
    it->second.timer->cancel();
    byEvent_.erase(it->second.eventId);
    calls_.erase(it);
    done(std::move(r));
    maybeIdle();
  }

  const NWCParams p_;
  const NWCKeys keys_;
  const bool blocksPrivate_;
  nostr::RelayOptions relayOptions_;
  Phase phase_ = Phase::Idle;
  std::vector<std::shared_ptr<Link>> links_;
  std::optional<NWCInfo> info_;
  int64_t infoAt_ = 0;
  uint64_t seq_ = 0;
  std::map<uint64_t, Call> calls_;
  // Maps a request's event id to its call number; onAnswer looks up the answer's "e" tag here.
  std::map<std::string, uint64_t> byEvent_;
  std::map<uint64_t, Watcher> watchers_;
  asio::steady_timer idle_;
};

// Wallets by connection URI. An entry lives while a request, a watch or the
// idle timer holds its wallet; a call under another address rule gets a
// wallet of its own (the one before stays with those holding it).
class Registry {
 public:
  Result<std::shared_ptr<Wallet>> get(const NWCParams& p, const Settings& s) {
    std::lock_guard l(mu_);
    // Expired entries are swept on each lookup, so the map does not grow with every URI ever used.
    for (auto it = wallets_.begin(); it != wallets_.end();) it = it->second.expired() ? wallets_.erase(it) : ++it;
    // On a miss the index operator inserts an empty pointer; if the keys then fail to parse, the
    // next sweep removes it.
    if (auto w = wallets_[p.URI].lock(); w && w->blocksPrivate() == s.BlockPrivateAddresses) return w;
    auto keys = nwcKeys(p);
    if (!keys) return fail("nwc: " + keys.error().text);
    auto w = std::make_shared<Wallet>(p, *keys, s);
    wallets_[p.URI] = w;
    return w;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Wallet>> wallets_;
};

Registry& registry() {
  static NoDestructor<Registry> r;  // never destroyed: wallets on the relay loop outlive any scope
  return *r;
}

// May be called from any thread. The answer is posted to the loop even when no wallet can be made,
// so done does not run inside this function. The deadline is taken here, so time spent queued on
// the loop counts.
void call(const NWCParams& b, const Settings& s, std::string method, std::string plaintext, Answer done) {
  auto w = registry().get(b, s);
  if (!w) return asio::post(*nostr::relayLoop(), [done, e = w.error()] { done(fail(e)); });
  // The wallet goes with the handler: its last owner lets go on the loop.
  asio::post(*nostr::relayLoop(),
             [w = std::move(*w), method = std::move(method), plaintext = std::move(plaintext), done = std::move(done),
              deadline = Clock::now() + b.Timeout, timeout = b.Timeout]() mutable {
               w->request(std::move(method), std::move(plaintext), deadline, timeout, std::move(done));
             });
}

// In hash mode the invoice must be for the description that was asked.
Result<std::string> checkedInvoice(const std::string& invoice, const LNParams& p) {
  if (!p.UseDescriptionHash) return invoice;
  auto decoded = ln::decodeBolt11(invoice);
  if (!decoded) return fail("nwc: the wallet's invoice does not decode: " + decoded.error().text);
  // The hash is taken over the whole Description; an invoice without a matching description hash
  // is refused rather than passed on.
  if (decoded->descriptionHash != crypto::sha256Hex(p.Description))
    return fail("nwc: the wallet's invoice does not carry the requested description hash");
  return invoice;
}

}  // namespace

void nwcMakeInvoice(const NWCParams& b, const LNParams& p, const Settings& s,
                    std::function<void(Result<std::string>)> done) {
  // p is captured by copy because the answer comes after this function has returned.
  call(b, s, "make_invoice", nwcMakeInvoiceRequest(p), [done = std::move(done), p](Result<json::Value> r) {
    if (!r) return done(fail(r.error()));
    auto invoice = nwcInvoiceOf(*r);
    if (!invoice) return done(fail(invoice.error()));
    done(checkedInvoice(*invoice, p));
  });
}

// b and p are taken by value because the coroutine body first runs when awaited, perhaps after the
// caller's objects are gone. s is a reference and must live until then.
InvoiceTask nwcInvoiceAsync(NWCParams b, LNParams p, const Settings& s) {
  auto start = [b = std::move(b), p = std::move(p), &s](std::function<void(Result<std::string>)> done) {
    nwcMakeInvoice(b, p, s, std::move(done));
  };
  co_return co_await exec::whenComplete<Result<std::string>>(std::move(start));
}

// Must not run on the relay loop thread: it would block the thread that has to complete the
// promise.
Result<std::string> nwcInvoice(const NWCParams& b, const LNParams& p, const Settings& s) {
  // Shared with the callback, so a completion after the wait has given up still has a promise to
  // set.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  nwcMakeInvoice(b, p, s, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  // The wallet's own timer completes the call by b.Timeout; the margin
  // only guards against a fault.
  if (future.wait_for(b.Timeout + std::chrono::seconds(5)) != std::future_status::ready)
    return failKind(Error::Kind::Timeout, "nwc: the call did not complete");
  return future.get();
}

void nwcLookupInvoice(const NWCParams& b, const std::string& paymentHash, const Settings& s,
                      std::function<void(Result<NWCPayment>)> done) {
  call(b, s, "lookup_invoice", nwcLookupInvoiceRequest(paymentHash), [done = std::move(done)](Result<json::Value> r) {
    if (!r) return done(fail(r.error()));
    done(readNWCPayment(*r));
  });
}

// The watch lasts as long as the returned handle, so the caller must keep it. A null handle means
// the connection's keys could not be read. onPaid runs on the relay loop thread.
std::shared_ptr<void> nwcWatchPayment(const NWCParams& b, const std::string& paymentHash, const Settings& s,
                                      std::function<void(const NWCPayment&)> onPaid) {
  auto w = registry().get(b, s);
  if (!w) return nullptr;
  // The handle's end removes the watcher, on the loop like everything else.
  struct Handle {
    std::shared_ptr<Wallet> wallet;
    // Shared because the number is assigned later, on the loop. The handle's removal is posted
    // after the registration, so it reads the assigned value.
    std::shared_ptr<uint64_t> id = std::make_shared<uint64_t>(0);
    ~Handle() {
      asio::post(*nostr::relayLoop(), [w = wallet, id = id] { w->unwatch(*id); });
    }
  };
  auto h = std::make_shared<Handle>();
  h->wallet = *w;
  asio::post(*nostr::relayLoop(), [w = *w, id = h->id, hash = paymentHash, onPaid = std::move(onPaid)]() mutable {
    *id = w->watch(std::move(hash), std::move(onPaid));
  });
  return h;
}

}  // namespace hg
