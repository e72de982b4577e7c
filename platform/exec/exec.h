// Where work runs when it must not run on the threads that parse requests.
//  - runBlocking(fn): fn may block (a backend call, a relay exchange, a
//    store scan). Threads are created on demand with small stacks and reused
//    when idle, so one user's hanging backend never queues anyone else's
//    work; idle threads exit after a while.
//  - timers(): an io_context run by a small fixed set of threads, for work
//    made of timers and asynchronous steps (payment watchers). Handlers
//    posted there must never block.
// Thread safety: both may be used from any thread at once.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>

namespace hg::exec {

void runBlocking(std::function<void()> fn);

boost::asio::io_context& timers();

// Threads currently alive in the blocking executor (for benchmarks).
std::size_t blockingThreads();

}  // namespace hg::exec
