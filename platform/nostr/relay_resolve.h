// Host name look-ups for relay connections (internal to this folder).
// getaddrinfo blocks, so it runs on a few resolver threads of its own, never
// on the relay loop: at most kResolverThreads at once, the others queued,
// and look-ups of one host and port asked while one is under way share its
// answer. So a thousand connections to one relay name cost one look-up, and
// names that never resolve hold kResolverThreads threads at most.
// Failures: "resolve <host>: <resolver text>", "resolve <host>: no addresses".
// Thread safety: any thread; done runs on a resolver thread (or on the
// caller's for an address literal) and must only post work.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace hg::nostr {

inline constexpr std::size_t kResolverThreads = 8;

using Resolved = Result<std::vector<boost::asio::ip::tcp::endpoint>>;
void resolveRelayHost(const std::string& host, const std::string& port, std::function<void(Resolved)> done);

}  // namespace hg::nostr
