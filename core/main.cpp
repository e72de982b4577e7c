// harrowgap: start-up, then serving until the process is stopped.
// "harrowgap copy-store FROM TO" copies a store instead (core/copystore.h).
#include <curl/curl.h>

#include <string>
#include <vector>

#include "core/copystore.h"
#include "core/routes.h"
#include "core/settings.h"
#include "core/startup.h"
#include "platform/http/cors.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  using namespace hg;
  if (argc >= 2 && std::string(argv[1]) == "copy-store")
    return copyStoreCommand(std::vector<std::string>(argv + 2, argv + argc));

  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread starts

  startUp();

  // Thousands of connections are normal for a public server.
  if (auto lim = http::raiseOpenFileLimit(); !lim) log.debug().err(lim.error()).msg("open file limit unchanged");

  static http::Router router;  // read by every io thread for the life of the process
  registerRoutes(router);
  http::Server server(http::cors::wrap(router.dispatcher()));

  const std::string addr = s.Host + ":" + s.Port;
  if (auto listening = server.listen(s.Host, s.Port); !listening) {
    log.fatal().err(listening.error()).str("addr", addr).msg("failed to listen");
  }
  log.debug().str("addr", addr).msg("listening");
  server.run();
  return 0;
}
