#include "platform/exec/exec.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/log/log.h"

namespace hg::exec {

namespace {

constexpr std::size_t kMaxThreads = 10000;
constexpr std::size_t kStackSize = 512 * 1024;
constexpr auto kIdleExit = std::chrono::seconds(30);

void runGuarded(const std::function<void()>& fn, std::string_view where) {
  try {
    fn();
  } catch (const std::exception& e) {
    log.error().err(e.what()).str("where", where).msg("background task failed");
  } catch (...) {
    log.error().err("unknown exception").str("where", where).msg("background task failed");
  }
}

// Threads made on demand; each waits up to kIdleExit for more work and then
// ends. A queued task is always matched by one idle thread or a new one.
class Pool {
 public:
  void submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxThreads) return;  // queued until a thread frees up
    ++threads_;
    lock.unlock();
    if (!spawn()) {
      lock.lock();
      --threads_;
      bool none = threads_ == 0;
      lock.unlock();
      log.error().err("cannot create thread").msg("blocking executor");
      // With no thread left to take it, run the work here rather than lose it.
      if (none) drainInline();
    }
  }

  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  bool spawn() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, &Pool::entry, this);
    pthread_attr_destroy(&attr);
    return rc == 0;
  }

  static void* entry(void* self) {
    static_cast<Pool*>(self)->work();
    return nullptr;
  }

  void drainInline() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty() || threads_ > 0) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      runGuarded(fn, "blocking");
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, kIdleExit, [&] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      runGuarded(fn, "blocking");
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// Process-lifetime singletons, never destroyed: detached threads may still
// use them while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

struct Timers {
  boost::asio::io_context ioc{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
  Timers() {
    for (int i = 0; i < 2; ++i) {
      std::thread([this] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            log.error().err(e.what()).str("where", "timers").msg("background task failed");
          } catch (...) {
            log.error().err("unknown exception").str("where", "timers").msg("background task failed");
          }
        }
      }).detach();
    }
  }
};

}  // namespace

void runBlocking(std::function<void()> fn) { pool().submit(std::move(fn)); }

boost::asio::io_context& timers() {
  static Timers* t = new Timers;
  return t->ioc;
}

std::size_t blockingThreads() { return pool().threads(); }

}  // namespace hg::exec
