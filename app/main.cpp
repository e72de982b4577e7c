// harrowgap: start-up, then serving until SIGTERM or SIGINT. The first signal
// stops accepting and lets requests and paid watches' deliveries in flight
// finish (both within kShutdownGrace of the signal), then closes the store
// and exits 0; a second signal ends the process at once.
// Commands (app/cli.h) run instead of serving when arguments are given.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/routes.h"
#include "app/startup.h"
#include "core/metrics.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "lnurl/verify.h"
#include "platform/http/cors.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "zaps/waitforinvoice.h"
#include "zaps/watchstore.h"

namespace {

constexpr std::chrono::seconds kShutdownGrace{10};

// Splits "host:port" (the host may be "[v6]"); the port is what follows the last ':'.
std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, ""};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, addr.substr(colon + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hg;
  if (auto exitStatus = runCommandLine(std::vector<std::string>(argv + 1, argv + argc))) {
    hg::log.flush();
    std::fflush(nullptr);
    return *exitStatus;
  }
  auto& log = hg::log;
  // Signals are taken by one waiting thread: block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread starts

  // The watcher's gauge; registered before start-up resumes any watch.
  serverMetrics().registry.gauge("harrowgap_watches_active", "Payment watches now running.",
                                 [] { return static_cast<double>(activeWatches()); });
  startUp();
  const Runtime& rt = runtime();
  const Settings& s = rt.s;

  // Thousands of connections are normal for a public server.
  if (auto lim = http::raiseOpenFileLimit(); !lim) log.debug().err(lim.error()).msg("open file limit unchanged");

  static http::Router router;  // read by every io thread for the life of the process
  registerRoutes(router);
  http::ServerOptions options;
  options.maxRequestsPerClient = static_cast<std::size_t>(s.ClientMaxRequests);
  options.maxConnectionsPerClient = static_cast<std::size_t>(s.ClientMaxConnections);
  options.trustedProxies = proxyList(s.TrustedProxies);
  http::Server server(http::cors::wrap(router.dispatcher()), options);

  const std::string addr = s.Host + ":" + s.Port;
  if (auto listening = server.listen(s.Host, s.Port); !listening) {
    log.fatal().err(listening.error()).str("addr", addr).msg("failed to listen");
  }

  // Metrics live on their own listener, never on the public port.
  std::unique_ptr<http::Server> metricsServer;
  std::thread metricsThread;
  if (!s.MetricsAddr.empty()) {
    metricsServer = std::make_unique<http::Server>([](http::Request&) {
      return http::Dispatch{serveMetrics, false, nullptr, nullptr};
    });
    auto [host, port] = splitHostPort(s.MetricsAddr);
    if (auto listening = metricsServer->listen(host, port); !listening)
      log.fatal().err(listening.error()).str("addr", s.MetricsAddr).msg("failed to listen for metrics");
    metricsThread = std::thread([&] { metricsServer->run(1); });
    log.debug().str("addr", s.MetricsAddr).msg("metrics listening");
  }

  std::size_t unanswered = 0;
  std::chrono::steady_clock::time_point graceEnds;
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    graceEnds = std::chrono::steady_clock::now() + kShutdownGrace;
    std::thread([&] {
      int again = 0;
      sigwait(&stopSignals, &again);
      std::_Exit(128 + again);
    }).detach();
    unanswered = server.shutdown(kShutdownGrace);
  });

  // Watches left by the previous run go on where they stood.
  resumeWatches(rt);
  // Kept invoices past their time go now and every hour.
  pruneIssuedInvoicesHourly(rt);

  log.debug().str("addr", addr).msg("listening");
  server.run();
  signals.join();
  if (metricsServer) {
    metricsServer->stop();
    metricsThread.join();
  }

  // Receipts and messages being sent finish; what is not sent by the end of
  // the grace period is marked so in the watch store, for the next start or
  // another instance.
  const std::size_t undelivered = awaitDeliveries(graceEnds);

  // A handler still running may yet use the store: leave it open then (every
  // write is synchronous, so nothing is lost either way). The count of
  // unanswered requests is taken before the io threads stop, and a request
  // read in between can have started a handler since; once run() has
  // returned no handler starts any more, so the server's own count decides.
  // Watches still running stay in the watch store for the next start, which
  // stays open for them until the process ends.
  if (server.handlersRunning() == 0) closeStore();
  log.info()
      .num("unanswered requests", static_cast<long long>(unanswered))
      .num("deliveries in flight", static_cast<long long>(undelivered))
      .msg("shutting down");
  log.flush();
  std::fflush(nullptr);
  // Background threads (watch timers, relay publishing) are not joined: end here.
  std::_Exit(0);
}
