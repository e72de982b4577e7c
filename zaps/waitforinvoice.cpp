// The payment watcher. Each watch is a steady_timer on the timers() pool and
// at most one outstanding step: a tick, an asynchronous status query, or,
// once paid, the delivery coroutine (relays awaited, store writes on the
// blocking executor). Every step hands the next one over
// through the io_context, so a watch's state is touched by one thread at a
// time without a lock, and a hanging backend holds no thread at all.
#include "zaps/waitforinvoice.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "backends/backend.h"
#include "backends/invoicestatus.h"
#include "backends/nwc.h"
#include "core/metrics.h"
#include "core/runtime.h"
#include "lnurl/verify.h"
#include "platform/base/exception.h"
#include "platform/base/nodestructor.h"
#include "platform/exec/await.h"
#include "platform/exec/exec.h"
#include "platform/httpc/client.h"
#include "platform/log/log.h"
#include "zaps/notify.h"
#include "zaps/publish.h"
#include "zaps/receipt.h"
#include "zaps/watchstore.h"

namespace hg {

namespace {

std::atomic<std::size_t> gActive{0};

// Paid watches delivering now, for awaitDeliveries.
struct Deliveries {
  std::mutex mu;
  std::condition_variable done;
  std::size_t running = 0;
};
Deliveries& deliveries() {
  static NoDestructor<Deliveries> d;  // never destroyed: deliveries may still end at exit
  return *d;
}

const char* const kBolt = "\xE2\x9A\xA1\xEF\xB8\x8F";  // U+26A1 U+FE0F

std::string amountText(int64_t msat) {
  int64_t sats = msat / 1000;
  return std::to_string(sats) + " " + (sats == 1 ? "Sat" : "Sats");
}

class Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(const Runtime& rt, const LNURLPayValuesCustom& record, const Params& params, WatchStart start)
      : rt_(rt),
        rec_(record),
        params_(params),
        backend_(backendFor(params)),
        timer_(exec::timers()),
        period_(rt.watchTiming.period),
        countdown_(start.countdown >= 0 ? start.countdown : rt.watchTiming.countdown),
        stored_(start.stored),
        lease_(start.lease),
        deadlineUnixMs_(start.deadlineUnixMs),
        progress_(start.progress) {
    ++gActive;
  }
  ~Watch() { --gActive; }

  void start() {
    // Found paid before a restart or a takeover: finish the delivery.
    if (progress_.claimed) {
      markPaid(InvoiceStatus{});
      return paid();
    }
    next_ = std::chrono::steady_clock::now();
    if (const auto* nwc = nwcBackend()) watchNotifications(*nwc);
    arm();
  }

 private:
  // The invoice as the callback decoded it (zero when it did not decode).
  const ln::Invoice& invoice() const { return rec_.ParsedInvoice; }

  // Ticks follow the start by whole periods; a poll that overran its period
  // is followed at once, and missed ticks are not made up.
  void arm() {
    next_ += period_;
    auto now = std::chrono::steady_clock::now();
    if (next_ < now) next_ = now;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->poll();
    });
  }

  const NWCParams* nwcBackend() const { return backend_ ? std::get_if<NWCParams>(&*backend_) : nullptr; }

  // A wallet's payment as a backend's status: its preimage and settle time
  // go on to the receipt and the verify answers.
  static InvoiceStatus walletStatus(const NWCPayment& p) { return {p.paid, "", p.preimage, p.settledAt}; }

  // A wallet that sends payment notifications may tell of the payment
  // before the next lookup: it is marked paid at once, and the next tick
  // goes on from there.
  void watchNotifications(const NWCParams& b) {
    std::weak_ptr<Watch> weak = shared_from_this();
    notifications_ = nwcWatchPayment(b, invoice().paymentHash, rt_.s, [weak](const NWCPayment& p) {
      boost::asio::post(exec::timers(), [weak, p] {
        if (auto self = weak.lock()) self->markPaid(walletStatus(p));
      });
    });
  }

  // Wallet connections are asked by lookup_invoice on the same schedule.
  void lookup(const NWCParams& b) {
    if (rec_.Paid) return afterPoll();
    nwcLookupInvoice(b, invoice().paymentHash, rt_.s, [self = shared_from_this()](Result<NWCPayment> r) {
      boost::asio::post(exec::timers(), [self, r = std::move(r)]() mutable {
        if (!r) return self->failed(r.error().text);
        if (r->paid) self->markPaid(walletStatus(*r));
        self->afterPoll();
      });
    });
  }

  // Kinds without a status request are not asked; their watch only counts down.
  void poll() {
    // Another instance runs this watch now (a shared store): stop quietly.
    if (stored_ && !watchHeld(rt_, invoice().paymentHash, lease_)) return;
    if (const auto* nwc = nwcBackend()) return lookup(*nwc);
    auto req = backend_ ? invoiceStatusRequest(*backend_, invoice().paymentHash, rt_.s) : std::nullopt;
    if (!req) return afterPoll();
    req->pool = pool_;
    // The completion runs on the HTTP engine thread: only hand it back.
    httpc::performAsync(std::move(*req), [self = shared_from_this()](Result<httpc::Response> res) {
      boost::asio::post(exec::timers(), [self, res = std::move(res)]() mutable { self->onStatus(std::move(res)); });
    });
  }

  // Paid at the backend's settle time where it tells one, else now; the
  // kept invoice learns it too, for its verify answers.
  void markPaid(const InvoiceStatus& st) {
    if (rec_.Paid) return;
    rec_.Paid = true;
    rec_.PaidAt = st.settledAt ? std::chrono::system_clock::time_point(std::chrono::seconds(*st.settledAt))
                               : std::chrono::system_clock::now();
    const int64_t paidAt = std::chrono::duration_cast<std::chrono::seconds>(rec_.PaidAt.time_since_epoch()).count();
    exec::runBlocking([&rt = rt_, hash = invoice().paymentHash, preimage = st.preimage, paidAt] {
      noteInvoiceSettled(rt, hash, preimage, paidAt);
    });
  }

  void onStatus(Result<httpc::Response> res) {
    if (!res) return failed(res.error().text);
    auto st = readInvoiceStatus(*backend_, invoice().paymentHash, *res);
    if (!st) return failed(st.error().text);
    if (st->paid) markPaid(*st);
    if (!st->note.empty()) writeStdout(st->note);
    afterPoll();
  }

  // A status query failed: its text goes to standard output and the watch ends.
  void failed(const std::string& text) {
    writeStdout(text);
    serverMetrics().watchesFailed->inc();
    ended();
  }

  // The watch is over: its stored record goes (off the timer threads, since
  // a store write waits for the disk).
  void ended() {
    if (!stored_) return;
    exec::runBlocking([&rt = rt_, hash = invoice().paymentHash, lease = lease_] { forgetWatch(rt, hash, lease); });
  }

  void afterPoll() {
    bool last = false;
    if (countdown_ == 0) {
      if (!rec_.Paid) log.debug().str("NIP57 wait for payment", invoice().paymentHash).msg("Timed out");
      last = true;
    }
    if (!rec_.Paid) return keepWatching(last);
    paid();
  }

  // Paid: polling stops here. A zap's receipt goes out only when it is for
  // this very invoice; a message only when the user asked for one.
  void paid() {
    bool zap = false;
    if (rec_.Nip57Receipt.tags) {
      const nostr::Tag* d = nostr::findTag(rec_.Nip57Receipt, "description");
      std::string description = d && d->size() > 1 ? (*d)[1] : std::string();
      zap = Nip57DescriptionHash(description) == invoice().descriptionHash;
      if (!zap)
        log.error()
            .str("payment hash", invoice().paymentHash)
            .msg("the zap receipt does not match the paid invoice: nothing published");
    }
    const bool message = !params_.Npub.empty() && (zap || (!rec_.Nip57Receipt.tags && params_.NotifyNonZap));
    if (!zap && !message) {
      if (!stored_) return logPaid(false);
      // The stored record still goes, off the timer threads.
      return exec::runBlocking([self = shared_from_this()] { self->finish(false); });
    }
    deliver(zap);
  }

  // Writes how far the delivery got, on the blocking executor (a store
  // write waits for the disk); false: stop (another instance holds the watch
  // now, or the store failed).
  boost::asio::awaitable<bool> record() {
    if (!stored_) co_return true;
    WatchRecord w{rec_, params_, deadlineUnixMs_};
    w.progress = progress_;
    auto write = [&rt = rt_, &w, lease = lease_] { return recordProgress(rt, w, lease); };
    co_return co_await exec::offload(std::move(write));
  }

  // A paid watch's receipt (zap) and direct message go out one after the
  // other, from a coroutine on the timer threads that awaits the relays and
  // holds no thread while they answer, and only once this instance has
  // claimed the watch (a shared store: a conditional write confirming its
  // lease), so a runner whose watch another instance took over sends
  // nothing. Each is marked as sent once a relay accepted it, and the
  // message is kept before it first goes out, so that a restart or a
  // takeover sends only what was not sent, as the same event: the receipt
  // is the one that was dated and signed at the claim (the payment's time),
  // the message the one kept. Relays keep an event id once.
  void deliver(bool zap) {
    {
      std::lock_guard lk(deliveries().mu);
      ++deliveries().running;
    }
    boost::asio::co_spawn(exec::timers(), send(shared_from_this(), zap), [](std::exception_ptr e) {
      if (e) log.error().str("error", exceptionText(e)).msg("a paid watch's delivery failed");
      auto& d = deliveries();
      std::lock_guard lk(d.mu);
      if (--d.running == 0) d.done.notify_all();
    });
  }

  // The delivery holds its watch until it ends.
  static boost::asio::awaitable<void> send(std::shared_ptr<Watch> self, bool zap) { co_await self->sendSteps(zap); }

  boost::asio::awaitable<void> sendSteps(bool zap) {
    const std::string& hash = invoice().paymentHash;
    // The receipt is dated at the payment once, when the watch is first
    // claimed; the claim keeps it, so a resumed delivery sends that event.
    if (zap && !progress_.claimed) {
      const int64_t paidAt = std::chrono::duration_cast<std::chrono::seconds>(rec_.PaidAt.time_since_epoch()).count();
      if (auto dated = datePaidReceipt(rec_.Nip57Receipt, paidAt, rt_.nostrPrivkeyHex); !dated)
        log.error().err(dated.error()).msg("couldn't date the zap receipt at its payment");
    }
    progress_.claimed = true;
    if (!co_await record()) co_return;
    bool published = false;
    if (zap && !progress_.receiptSent) {
      const Published sent = co_await publishNostrEventAsync(rt_, rec_.Nip57ReceiptRelays, rec_.Nip57Receipt);
      published = sent.accepted > 0;
      (published ? serverMetrics().receiptsPublished : serverMetrics().receiptsFailed)->inc();
      if (published) {
        progress_.receiptSent = true;
        if (!co_await record()) co_return;
      }
    } else if (zap) {
      log.debug().str("payment hash", hash).msg("the zap receipt went out before: not published again");
    }
    if (!params_.Npub.empty() && !progress_.messageSent) {
      if (!progress_.message) {
        const int64_t msat = invoice().msatoshi.value_or(0);
        auto text = zap ? zapNotification(rec_, params_, msat) : nonZapNotification(rec_, msat);
        if (text) {
          if (auto m = makeMessage(params_.Npub, *text, rt_.nostrPrivkeyHex)) {
            progress_.message = std::move(*m);
            if (!co_await record()) co_return;  // kept before it goes out, or not sent at all
          } else {
            serverMetrics().messagesFailed->inc();
          }
        }
      }
      if (progress_.message && co_await publishMessage(rt_, *progress_.message)) {
        progress_.messageSent = true;
        if (!co_await record()) co_return;
      }
    } else if (progress_.messageSent) {
      log.debug().str("payment hash", hash).msg("the direct message went out before: not sent again");
    }
    if (stored_) {
      auto forget = [this] {
        forgetWatch(rt_, invoice().paymentHash, lease_);
        return true;
      };
      co_await exec::offload(std::move(forget));
    }
    logPaid(published);
  }

  // A paid watch with nothing to deliver is over: its record goes, then its
  // line (on the blocking executor).
  void finish(bool published) {
    if (stored_) forgetWatch(rt_, invoice().paymentHash, lease_);
    logPaid(published);
  }

  void logPaid(bool published) {
    serverMetrics().watchesPaid->inc();
    log.debug().str("NIP57 wait for payment", invoice().paymentHash).msg("Paid");
    if (published) log.debug().str("ZAPPED \xE2\x9A\xA1\xEF\xB8\x8F", "Published zap on Nostr").msg("Nostr");
  }

  void keepWatching(bool last) {
    if (last) {
      serverMetrics().watchesTimedOut->inc();
      ended();
      return;
    }
    --countdown_;
    arm();
  }

  const Runtime& rt_;
  LNURLPayValuesCustom rec_;
  const Params params_;
  const std::optional<BackendParams> backend_;
  // The watch's own connections: its polls reuse them, no other request does.
  std::shared_ptr<httpc::ConnectionPool> pool_ = httpc::newConnectionPool();
  // A wallet connection's payment notifications, while the watch lives.
  std::shared_ptr<void> notifications_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point next_;
  const std::chrono::milliseconds period_;
  int countdown_;
  const bool stored_;
  const uint64_t lease_;
  const int64_t deadlineUnixMs_;
  WatchProgress progress_;  // touched by the delivery coroutine only, once it runs
};

}  // namespace

std::optional<std::string> zapNotification(const LNURLPayValuesCustom& r, const Params& p, int64_t msat) {
  const std::string amount = " with amount: " + amountText(msat) + " " + kBolt;
  if (p.NotifyZapComment && !r.Comment.empty()) {
    if (!r.Note.empty())
      return "Received Zap from " + r.Sender + amount + " for note: " + r.Note + " Comment: " + r.Comment;
    return "Received Profile Zap from " + r.Sender + amount + ". Comment: " + r.Comment;
  }
  if (p.NotifyZaps) {
    if (!r.Note.empty()) return "Received Zap from " + r.Sender + amount + " for note: " + r.Note;
    return "Received Profile Zap from " + r.Sender + amount + ".";
  }
  return std::nullopt;
}

std::optional<std::string> nonZapNotification(const LNURLPayValuesCustom& r, int64_t msat) {
  std::string text = "Received Non-Zap! Amount: " + amountText(msat) + " " + kBolt + ".";
  if (!r.Comment.empty()) text += " Comment: " + r.Comment;
  return text;
}

void WaitForInvoicePaid(const Runtime& rt, const LNURLPayValuesCustom& record, const Params& params, WatchStart start) {
  auto watch = std::make_shared<Watch>(rt, record, params, start);
  // Arm the first tick on the timer threads; the caller returns at once.
  boost::asio::post(exec::timers(), [watch] { watch->start(); });
}

std::size_t activeWatches() { return gActive.load(); }

std::size_t awaitDeliveries(std::chrono::steady_clock::time_point until) {
  auto& d = deliveries();
  std::unique_lock lk(d.mu);
  d.done.wait_until(lk, until, [&] { return d.running == 0; });
  return d.running;
}

}  // namespace hg
