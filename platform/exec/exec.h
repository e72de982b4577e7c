// Where work runs when it must not run on the threads that parse requests.
//  - runBlocking(fn): fn may block (a backend call, a relay exchange, a
//    store scan). Threads are created on demand with small stacks and reused
//    when idle: a task goes to an idle thread at once, and gets a new thread
//    of its own when none has freed up within a millisecond while fewer
//    than a few dozen tasks are running (a task inside a BlockingWait does
//    not count, nor one running for more than 50 ms). So one user's hanging
//    backend never queues anyone else's work, and a burst of short tasks
//    does not make a thread each. Idle threads exit after a while. They run
//    at kBlockingNice below the main thread's priority (so below the io
//    threads'): a flood of costly requests cannot take the CPU from them.
//    Threads are named "blocking" (the supervisor "blocking-super").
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

// How much higher the nice value of a runBlocking thread is than the main
// thread's (capped at 19).
inline constexpr int kBlockingNice = 5;

boost::asio::io_context& timers();

// A new io_context run by `threads` detached threads for the rest of the
// process (never destroyed), named `where` (its first 15 bytes); a handler
// that throws is logged with `where` and its loop goes on. For the process's few long-lived loops.
boost::asio::io_context& runForever(int threads, const char* where);

// Marks, for its lifetime, a wait of a runBlocking task on something
// outside (a backend's answer): the executor stops counting the task among
// those using a CPU and gives queued work a thread at once. Elsewhere (not
// on a runBlocking thread, or nested) it does nothing.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  bool active_;
};

// Threads currently alive in the blocking executor (for benchmarks).
std::size_t blockingThreads();
// Of those, the threads running a task now, waiting ones included (for
// tests that show a wait holds no thread).
std::size_t blockingThreadsBusy();

}  // namespace hg::exec
