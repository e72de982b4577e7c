/*
 * Registers the server's series once, then lets request handlers and other code count into them.
 * The constructor keeps pointers to the series it makes, so counting needs no lookup by name in
 * the registry. Handlers are wrapped at registration: the wrapper starts a small recorder, runs
 * the inner handler and then counts the status it left, with a duration for pay callbacks. The
 * metrics handler renders the same registry as text.
 */
#include "core/metrics.h"

#include <chrono>
#include <mutex>

#include "core/buildinfo.h"
#include "platform/base/nodestructor.h"
#include "platform/log/log.h"

namespace hg {

namespace {

// "other" has to stay last: invoice() stops at the first entry that matches or is "other", so a
// kind listed after it would be counted as "other".
const char* const kKinds[] = {"lnd", "lnbits", "sparko", "commando", "eclair", "lnpay", "nwc", "other"};

}  // namespace

ServerMetrics::ServerMetrics() {
  auto& r = registry;
  r.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", metrics::residentMemoryBytes);
  r.gauge("process_threads", "Number of OS threads in the process.", metrics::threadCount);
  r.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          metrics::processStartTimeSeconds);
  // The value carries nothing; the version and commit are in the labels.
  r.gauge("harrowgap_build_info", "The version and commit of the running program (always 1).", [] { return 1.0; },
          {{"version", std::string(buildVersion())}, {"commit", std::string(buildCommit())}});
  // The log keeps this count itself, so the series reads it through a callback instead of being
  // incremented here.
  r.readCounter("harrowgap_log_lines_dropped_total", "Log lines dropped because the log's reader fell behind.",
                [] { return static_cast<double>(droppedLogLines()); });
  callbackSeconds = &r.histogram("harrowgap_pay_callback_duration_seconds",
                                 "Time to answer a pay callback (a request with an amount).",
                                 metrics::latencyBuckets());
  // Both results of each kind are registered here and kinds_ doesn't change afterwards, which is
  // why invoice() can walk it without a lock.
  for (const char* k : kKinds) {
    Kind kind{k, nullptr, nullptr};
    kind.made = &r.counter("harrowgap_invoices_total", "Invoices asked of users' backends, by kind and result.",
                           {{"kind", k}, {"result", "made"}});
    kind.failed = &r.counter("harrowgap_invoices_total", "Invoices asked of users' backends, by kind and result.",
                             {{"kind", k}, {"result", "failed"}});
    kinds_.push_back(kind);
  }
  const char* watchHelp = "Payment watches ended, by outcome.";
  watchesPaid = &r.counter("harrowgap_watches_total", watchHelp, {{"outcome", "paid"}});
  watchesTimedOut = &r.counter("harrowgap_watches_total", watchHelp, {{"outcome", "timed_out"}});
  watchesFailed = &r.counter("harrowgap_watches_total", watchHelp, {{"outcome", "failed"}});
  const char* receiptHelp = "Zap receipts handed to relays, by result (published: at least one relay accepted).";
  receiptsPublished = &r.counter("harrowgap_zap_receipts_total", receiptHelp, {{"result", "published"}});
  receiptsFailed = &r.counter("harrowgap_zap_receipts_total", receiptHelp, {{"result", "failed"}});
  const char* dmHelp = "Direct messages to users, by result (published: at least one relay accepted).";
  messagesPublished = &r.counter("harrowgap_direct_messages_total", dmHelp, {{"result", "published"}});
  messagesFailed = &r.counter("harrowgap_direct_messages_total", dmHelp, {{"result", "failed"}});
  const char* storeHelp = "Store operation latency, by operation.";
  const char* storeName = "harrowgap_store_operation_duration_seconds";
  // The five histograms share one name and differ only in the "op" label, so they form a single
  // metric.
  storeGet = &r.histogram(storeName, storeHelp, metrics::latencyBuckets(), {{"op", "get"}});
  storeSet = &r.histogram(storeName, storeHelp, metrics::latencyBuckets(), {{"op", "set"}});
  storeDel = &r.histogram(storeName, storeHelp, metrics::latencyBuckets(), {{"op", "delete"}});
  storeIterate = &r.histogram(storeName, storeHelp, metrics::latencyBuckets(), {{"op", "iterate"}});
  storeWrite = &r.histogram(storeName, storeHelp, metrics::latencyBuckets(), {{"op", "batch"}});
}

// Walks the kinds in order: "lnd" stops at the first entry, while an unlisted kind passes seven
// names and lands on "other".
void ServerMetrics::invoice(std::string_view kind, bool made) {
  for (const Kind& k : kinds_) {
    if (kind == k.name || std::string_view(k.name) == "other") {
      (made ? k.made : k.failed)->inc();
      return;
    }
  }
}

metrics::StatusCounters& ServerMetrics::route(std::string_view pattern) {
  // Routes are registered at start-up (tests build several routers); one
  // pattern is one series whatever its methods.
  std::lock_guard lock(routesMu_);
  // Asking again for a known pattern returns the same counters, so two methods on one path add to
  // one series.
  for (auto& [p, c] : routes_)
    if (p == pattern) return *c;
  auto& c = registry.statusCounters("harrowgap_http_requests_total", "HTTP requests answered, by route and status.",
                                    {{"route", std::string(pattern)}}, "code");
  // The list holds pointers, so when it grows only the pairs move and references handed out
  // earlier stay usable.
  routes_.emplace_back(std::string(pattern), &c);
  return c;
}

ServerMetrics& serverMetrics() {
  static NoDestructor<ServerMetrics> m;  // never destroyed: detached threads count until exit
  return *m;
}

namespace {

// One answer's count, and its time when it is a timed callback.
class Counting {
 public:
  // A request counts as a callback when its raw query contains "amount=", as in "amount=1000"; the
  // clock is read only for those.
  Counting(metrics::StatusCounters* counters, bool timeCallbacks, const http::Request& r)
      : counters_(counters), callback_(timeCallbacks && r.rawQuery.find("amount=") != std::string::npos) {
    if (callback_) begin_ = std::chrono::steady_clock::now();
  }
  // Has to run after the handler, because the status is read from the writer at this point.
  void answered(const http::ResponseWriter& w) const {
    counters_->inc(w.status());
    if (callback_) {
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin_;
      serverMetrics().callbackSeconds->observe(took.count());
    }
  }

 private:
  metrics::StatusCounters* counters_;
  bool callback_;
  // Meaningful only when callback_ is true.
  std::chrono::steady_clock::time_point begin_{};
};

// Compares the route pattern, not a request path, so it must match the registered text exactly or
// no callback is timed.
bool timesCallbacks(std::string_view pattern) { return pattern == "/.well-known/lnurlp/{user}"; }

}  // namespace

// If inner throws, answered() is skipped and the request is not counted.
void CountedHandler::operator()(http::ResponseWriter& w, const http::Request& r) const {
  Counting c(counters, timeCallbacks, r);
  inner(w, r);
  c.answered(w);
}

// The recorder lives in the coroutine frame across the co_await, so the measured time includes
// periods when the handler is suspended.
boost::asio::awaitable<void> CountedAsyncHandler::operator()(http::ResponseWriter& w, const http::Request& r) const {
  Counting c(counters, timeCallbacks, r);
  co_await inner(w, r);
  c.answered(w);
}

// Handlers wrapped with explicit counters are never timed, whatever their query.
http::Handler countRequests(metrics::StatusCounters& counters, http::Handler h) {
  return CountedHandler{&counters, false, std::move(h)};
}

// The route is looked up once, while wrapping, so serving a request doesn't take the route lock.
http::Handler countRequests(std::string_view pattern, http::Handler h) {
  return CountedHandler{&serverMetrics().route(pattern), timesCallbacks(pattern), std::move(h)};
}

http::AsyncHandler countRequests(metrics::StatusCounters& counters, http::AsyncHandler h) {
  return CountedAsyncHandler{&counters, false, std::move(h)};
}

http::AsyncHandler countRequests(std::string_view pattern, http::AsyncHandler h) {
  return CountedAsyncHandler{&serverMetrics().route(pattern), timesCallbacks(pattern), std::move(h)};
}

// Checks the path itself and answers 404 for anything but "/metrics".
void serveMetrics(http::ResponseWriter& w, const http::Request& r) {
  if (r.path != "/metrics") {
    http::httpError(w, "404 page not found", 404);
    return;
  }
  // The content type names the Prometheus text format and is set before the status and body are
  // written.
  w.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.writeHeader(200);
  w.write(serverMetrics().registry.render());
}

}  // namespace hg
