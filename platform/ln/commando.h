// Commando client: one JSON-RPC call to a Core Lightning node over the
// Lightning peer protocol. Per call: a TCP connection to host:port, a BOLT 8
// handshake as initiator with a fresh key, the BOLT 1 init exchange (the
// peer's init is read and not looked at), one request message (type 0x4c4f:
// 8-byte big-endian id, then the JSON text), and the reply parts (0x594b
// more follow, 0x594d last; each part's 8-byte id dropped) joined in order.
// Other message types are skipped.
//
// Failures are error values with these texts: "commando: empty host" and
// "commando: invalid host ..." for anything but a plain host:port (checked
// before anything is resolved; a text that may hold a user name or password
// is never echoed), "dial tcp h:p: too many calls to this address in flight"
// when every address allowed is a machine holding all its shares of calls
// (exec::addressCalls(), platform/exec/shares.h), "dial tcp
// h:p: address not allowed" when allowAddress refused every address, the
// resolver's or socket's error, "noise: ..." for a failed handshake or a message that does not
// decrypt, "read too small" for a message shorter than its 2-byte type,
// "commando reply part too short" for a part without its 8-byte id,
// "commando reply too large", and the time-outs (kind Timeout):
// "commando: connection to %s timed out after %ds" and
// "commando: no reply within %ds", and "request canceled: the client went
// away" when the request's token fires (platform/exec/cancel.h).
// Limits: one message at most 65535 bytes (the transport's limit); the
// joined reply at most CommandoOptions::maxReply bytes.
// The connection is closed on every path before the call returns.
// Thread safety: any number of calls may run at once. commandoCallAsync is
// a coroutine: its socket runs on an event loop shared by all calls and it
// resumes on its own executor, so while it waits a call holds one
// descriptor and no thread (a host name is resolved on the blocking
// executor). commandoCall runs it to its end, blocking its thread, with the
// thread's current token as cancel.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/exec/cancel.h"

namespace hg::ln {

struct CommandoOptions {
  // Resolving, connecting and the handshake together.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(120);
  // From the end of the handshake to the last reply part.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(30);
  std::size_t maxReply = 1 << 20;
  // Asked about each resolved address before it is connected to; false
  // skips it. Empty: every address is allowed.
  std::function<bool(const boost::asio::ip::address&)> allowAddress;
};

// hostPort: "host:port", "[v6]:port", or a host alone (port 9735).
// nodeId: the node's 33-byte compressed public key.
boost::asio::awaitable<Result<std::string>> commandoCallAsync(std::string hostPort, std::vector<uint8_t> nodeId,
                                                              std::string requestJson, uint64_t requestId,
                                                              CommandoOptions options,
                                                              std::shared_ptr<exec::CancelToken> cancel);
Result<std::string> commandoCall(std::string_view hostPort, const std::vector<uint8_t>& nodeId,
                                 std::string_view requestJson, uint64_t requestId = 0,
                                 const CommandoOptions& options = {});

}  // namespace hg::ln
