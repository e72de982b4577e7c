// The server's metrics, defined once on first use and only counted into
// afterwards: requests by route and status, pay-callback latency, invoices
// by backend kind, payment watches, receipts and direct messages, store
// operation latency, and the process's threads and memory. Labels are fixed
// sets (route patterns, backend kinds, outcomes); no user data is a label.
// Thread safety: any thread may count; render() may run at the same time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.h"
#include "platform/metrics/metrics.h"

namespace hg {

struct ServerMetrics {
  metrics::Registry registry;

  metrics::Histogram* callbackSeconds;
  metrics::Counter* watchesPaid;
  metrics::Counter* watchesTimedOut;
  metrics::Counter* watchesFailed;
  metrics::Counter* receiptsPublished;
  metrics::Counter* receiptsFailed;
  metrics::Counter* messagesPublished;
  metrics::Counter* messagesFailed;
  metrics::Histogram* storeGet;
  metrics::Histogram* storeSet;
  metrics::Histogram* storeDel;
  metrics::Histogram* storeIterate;
  metrics::Histogram* storeWrite;  // batches

  // Invoices made or failed on a backend kind ("other" for unknown kinds).
  void invoice(std::string_view kind, bool made);
  // The request counters of one route pattern; made at route registration.
  metrics::StatusCounters& route(std::string_view pattern);

  ServerMetrics();

 private:
  struct Kind {
    const char* name;
    metrics::Counter* made;
    metrics::Counter* failed;
  };
  std::vector<Kind> kinds_;
  std::mutex routesMu_;
  std::vector<std::pair<std::string, metrics::StatusCounters*>> routes_;
};

ServerMetrics& serverMetrics();

// A handler whose answers are counted (and, for the pay route's callbacks,
// timed); `inner` is the handler it runs.
struct CountedHandler {
  metrics::StatusCounters* counters;
  bool timeCallbacks;
  http::Handler inner;
  void operator()(http::ResponseWriter& w, const http::Request& r) const;
};
// The same for a coroutine handler.
struct CountedAsyncHandler {
  metrics::StatusCounters* counters;
  bool timeCallbacks;
  http::AsyncHandler inner;
  boost::asio::awaitable<void> operator()(http::ResponseWriter& w, const http::Request& r) const;
};

// Wraps a route's handler so that its answers are counted under pattern.
http::Handler countRequests(std::string_view pattern, http::Handler h);
// Wraps a handler so that its answers are counted into counters.
http::Handler countRequests(metrics::StatusCounters& counters, http::Handler h);
// The same two for coroutine handlers.
http::AsyncHandler countRequests(std::string_view pattern, http::AsyncHandler h);
http::AsyncHandler countRequests(metrics::StatusCounters& counters, http::AsyncHandler h);

// Serves the exposition text at "/metrics" (GET) on its own listener.
void serveMetrics(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
