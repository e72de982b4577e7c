// The payment watcher. Each watch is a steady_timer on the timers() pool and
// at most one outstanding step: a tick, an asynchronous status query, or a
// publication on the blocking executor. Every step hands the next one over
// through the io_context, so a watch's state is touched by one thread at a
// time without a lock, and a hanging backend holds no thread at all.
#include "zaps/waitforinvoice.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>

#include "backends/backend.h"
#include "core/metrics.h"
#include "platform/codec/codec.h"
#include "platform/exec/exec.h"
#include "platform/httpc/client.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "zaps/notify.h"
#include "zaps/publish.h"
#include "zaps/receipt.h"
#include "zaps/watchstore.h"

namespace hg {

namespace {

std::atomic<long long> gPeriodMs{100};
std::atomic<int> gCountdown{100};
std::atomic<std::size_t> gActive{0};

const char* const kBolt = "\xE2\x9A\xA1\xEF\xB8\x8F";  // U+26A1 U+FE0F

std::string amountText(int64_t msat) {
  int64_t sats = msat / 1000;
  return std::to_string(sats) + " " + (sats == 1 ? "Sat" : "Sats");
}

// The LND macaroon header: base64 macaroons are sent as hex, anything else as is.
enum class Query { None, Lnd, Lnbits };

class Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(const LNURLPayValuesCustom& record, const Params& params, WatchStart start)
      : rec_(record),
        params_(params),
        timer_(exec::timers()),
        period_(gPeriodMs.load()),
        countdown_(start.countdown >= 0 ? start.countdown : gCountdown.load()),
        stored_(start.stored),
        lease_(start.lease) {
    ++gActive;
    if (auto inv = ln::decodeBolt11(rec_.PR)) inv_ = std::move(*inv);
    if (params_.Kind == "lnd") query_ = Query::Lnd;
    if (params_.Kind == "lnbits") query_ = Query::Lnbits;
  }
  ~Watch() { --gActive; }

  void start() {
    next_ = std::chrono::steady_clock::now();
    arm();
  }

 private:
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

  void poll() {
    // Another instance runs this watch now (a shared store): stop quietly.
    if (stored_ && !watchHeld(inv_.paymentHash, lease_)) return;
    switch (query_) {
      case Query::None:
        afterPoll();
        return;
      case Query::Lnd:
        send(lndRequest(), &Watch::onLnd);
        return;
      case Query::Lnbits:
        send(lnbitsRequest(), &Watch::onLnbits);
        return;
    }
  }

  httpc::Request lndRequest() const {
    httpc::Request req = newBackendClient(LNDParams{"", params_.Host, params_.Key});
    req.method = "GET";
    req.url = params_.Host + "/v1/invoice/" + inv_.paymentHash;
    req.pool = pool_;
    req.headers = {{"Grpc-Metadata-Macaroon", lndMacaroonHeader(params_.Key)}};
    return req;
  }

  // Same transport rules as invoice creation on LNbits (onion proxy, 10 s).
  httpc::Request lnbitsRequest() const {
    httpc::Request req = newBackendClient(LNBitsParams{"", params_.Host, params_.Key});
    req.method = "GET";
    req.url = params_.Host + "/api/v1/payments/" + inv_.paymentHash;
    req.pool = pool_;
    req.headers = {{"X-Api-Key", params_.Key}, {"Content-Type", "application/json"}};
    return req;
  }

  using Handler = void (Watch::*)(Result<httpc::Response>);
  void send(httpc::Request req, Handler h) {
    // The completion runs on the HTTP engine thread: only hand it back.
    httpc::performAsync(std::move(req), [self = shared_from_this(), h](Result<httpc::Response> res) {
      boost::asio::post(exec::timers(), [self, h, res = std::move(res)]() mutable { ((*self).*h)(std::move(res)); });
    });
  }

  void markPaid() {
    if (rec_.Paid) return;
    rec_.Paid = true;
    rec_.PaidAt = std::chrono::system_clock::now();
  }

  void onLnd(Result<httpc::Response> res) {
    if (!res) return failed(res.error().text);
    auto settled = json::pathInText(res->body, "settled");
    if (settled.type == json::PathValue::Type::True ||
        (settled.type == json::PathValue::Type::String && settled.text == "true"))
      markPaid();
    afterPoll();
  }

  void onLnbits(Result<httpc::Response> res) {
    if (!res) return failed(res.error().text);
    auto body = json::parse(res->body);
    if (!body) return failed(body.error().text);
    if (!body->is_object()) return failed("lnbits payment status is not a JSON object");
    // A "paid" member that is not a boolean counts as not paid yet.
    if (const json::Value* paid = json::member(*body, "paid"); paid && paid->is_boolean()) {
      if (paid->get<bool>()) {
        markPaid();
        writeStdout("LnBits says paid..\nPayment hash:" + inv_.paymentHash + "\n" + res->body + "\n");
      } else {
        writeStdout("Checking invoice..\n");
      }
    }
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
    exec::runBlocking([hash = inv_.paymentHash, lease = lease_] { forgetWatch(hash, lease); });
  }

  void afterPoll() {
    bool last = false;
    if (countdown_ == 0) {
      log.debug().str("NIP57 wait for payment", inv_.paymentHash).msg("Timed out");
      last = true;
    }
    if (!rec_.Paid) return keepWatching(last);

    if (rec_.Nip57Receipt.tags) {
      const nostr::Tag* d = nostr::findTag(rec_.Nip57Receipt, "description");
      std::string description = d && d->size() > 1 ? (*d)[1] : std::string();
      // Only a receipt for this very invoice may be published.
      if (Nip57DescriptionHash(description) != inv_.descriptionHash) return keepWatching(last);
      exec::runBlocking([self = shared_from_this()] {
        // Only the instance holding the watch publishes its receipt.
        if (self->stored_ && !claimWatch(self->inv_.paymentHash, self->lease_)) return;
        const bool published = publishNostrEvent(self->rec_.Nip57ReceiptRelays, self->rec_.Nip57Receipt) > 0;
        (published ? serverMetrics().receiptsPublished : serverMetrics().receiptsFailed)->inc();
        boost::asio::post(exec::timers(), [self] { self->afterPublish(); });
      });
      return;
    }

    if (params_.Npub.empty() || !params_.NotifyNonZap) return keepWatching(last);
    if (auto text = nonZapNotification(rec_, rec_.ParsedInvoice.msatoshi.value_or(0))) notify(*text);
    logHandled();
  }

  void afterPublish() {
    if (!params_.Npub.empty()) {
      if (auto text = zapNotification(rec_, params_, inv_.msatoshi.value_or(0))) notify(*text);
    }
    logHandled();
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

  void notify(const std::string& text) {
    exec::runBlocking([npub = params_.Npub, text] { sendMessage(npub, text); });
  }

  void logHandled() {
    serverMetrics().watchesPaid->inc();
    ended();
    log.debug().str("ZAPPED \xE2\x9A\xA1\xEF\xB8\x8F", "Published zap on Nostr").msg("Nostr");
  }

  LNURLPayValuesCustom rec_;
  const Params params_;
  ln::Invoice inv_;
  Query query_ = Query::None;
  // The watch's own connections: its polls reuse them, no other request does.
  std::shared_ptr<httpc::ConnectionPool> pool_ = httpc::newConnectionPool();
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point next_;
  const std::chrono::milliseconds period_;
  int countdown_;
  const bool stored_;
  const uint64_t lease_;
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

void WaitForInvoicePaid(const LNURLPayValuesCustom& record, const Params& params, WatchStart start) {
  auto watch = std::make_shared<Watch>(record, params, start);
  // Arm the first tick on the timer threads; the caller returns at once.
  boost::asio::post(exec::timers(), [watch] { watch->start(); });
}

void setWatchTiming(const WatchTiming& t) {
  gPeriodMs = t.period.count();
  gCountdown = t.countdown;
}

WatchTiming watchTiming() { return WatchTiming{std::chrono::milliseconds(gPeriodMs.load()), gCountdown.load()}; }

std::size_t activeWatches() { return gActive.load(); }

}  // namespace hg
