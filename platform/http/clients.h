// Who a request comes from, and what one client machine may hold: the
// proxies trusted to name the client, the client's machine read from their
// forwarding header, and the fair shares of connections and of waiting
// requests per machine. Owned by Server::Impl (server_impl.h) and read by
// its sessions; internal to hg_http.
// Thread safety: the proxies and the limits are set before run() and only
// read afterwards; the share tables are safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/netaddr.h"
#include "platform/exec/shares.h"
#include "platform/http/message.h"

namespace hg::http {

struct Clients {
  // Numeric addresses and blocks of the reverse proxies trusted to name
  // their clients (ServerOptions::trustedProxies, the malformed ones left out).
  std::vector<netaddr::Network> proxies;
  // Waiting (asynchronous or blocking) requests, and open connections, of
  // one client machine.
  exec::ShareTable requests{"requests in flight from one client address", 0};
  exec::ShareTable connections{"connections from one client address", 0};

  // Whether addr is one of the trusted proxies.
  bool trusted(std::string_view addr) const;
  // The client's machine (netaddr::machineKey): peerKey, the socket peer's,
  // unless that peer is trusted; then the one it names in Forwarded
  // ("for=") or X-Forwarded-For, read from the end: the last address that
  // is not itself a trusted proxy (peerKey when there is none).
  std::string clientOf(const Request& req, const std::string& peerKey, bool peerTrusted) const;
};

}  // namespace hg::http
