#include "platform/exec/exec.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/base/nodestructor.h"
#include "platform/log/log.h"

namespace hg::exec {

namespace {

constexpr std::size_t kMaxThreads = 10000;
constexpr std::size_t kStackSize = 512 * 1024;
constexpr auto kIdleExit = std::chrono::seconds(30);

// The blocking executor's threads run this much below the process's
// priority (that of its main thread, which the io threads share): when the
// machine's CPUs are all busy, a flood of costly requests gets the CPU time
// that the io threads leave, and the cheap requests they answer keep their
// latency. Linux gives each thread its own nice value; raising it needs no
// privilege. Relative to the main thread, not to the creating thread, so
// that a thread made by a pool thread is not lowered twice.
void lowerPriority() {
  errno = 0;
  int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (base == -1 && errno != 0) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(19, base + kBlockingNice));  // best effort
}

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
// ends. A queued task goes to an idle thread at once. When there is none, a
// supervisor thread makes one for each task still waiting after kGrace, as
// long as fewer than kRunners tasks are running: a task inside a
// BlockingWait (waiting on a backend) does not count, nor one that has run
// longer than kBlockedAfter (taken to be blocked on something unmarked). So a burst
// of short tasks is served by a few threads in turn instead of one new
// thread each (thousands of thread creations at once stall the process),
// while a blocked task holds up another for at most about kBlockedAfter.
class Pool {
 public:
  Pool() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "blocking-super");
      supervise();
    }).detach();
  }

  void submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back({std::move(fn), Clock::now()});
    if (idle_ > 0) cv_.notify_one();
    if (queue_.size() <= idle_ + starting_) return;
    // The first few threads are made at once, so an idle process answers
    // its first blocking requests without the grace.
    if (threads_ < kEager) {
      ++threads_;
      ++starting_;
      lock.unlock();
      if (!spawn()) {
        lock.lock();
        --threads_;
        --starting_;
        log.error().err("cannot create thread").msg("blocking executor");
      }
      superCv_.notify_one();
      return;
    }
    superCv_.notify_one();
  }

  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  // Threads running a task now (neither idle nor starting).
  std::size_t busy() {
    std::lock_guard lock(mu_);
    return threads_ - idle_ - starting_;
  }

  // The running task of this thread stops counting as a runner until
  // leaveWait(); false when there is none (not a pool thread, or nested).
  bool enterWait() {
    if (!tSlot || !tSlot->counted) return false;
    {
      std::lock_guard lock(mu_);
      running_.erase(tSlot->it);
      tSlot->counted = false;
    }
    superCv_.notify_one();  // queued work may get a thread now
    return true;
  }
  void leaveWait() {
    std::lock_guard lock(mu_);
    tSlot->it = running_.insert(Clock::now());
    tSlot->counted = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kEager = 8;
  static constexpr std::size_t kRunners = 32;
  static constexpr auto kGrace = std::chrono::milliseconds(1);
  static constexpr auto kBlockedAfter = std::chrono::milliseconds(50);

  struct Task {
    std::function<void()> fn;
    Clock::time_point queued;
  };
  // A worker's entry among the running tasks.
  struct Slot {
    std::multiset<Clock::time_point>::iterator it;
    bool counted;
  };
  static thread_local Slot* tSlot;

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
    pthread_setname_np(pthread_self(), "blocking");
    lowerPriority();
    static_cast<Pool*>(self)->work();
    return nullptr;
  }

  // Makes a thread for every task that has waited out the grace and that no
  // idle or starting thread will take.
  void supervise() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.size() <= idle_ + starting_) {
        superCv_.wait(lock);
        continue;
      }
      auto now = Clock::now();
      std::size_t waited = 0;
      for (const Task& t : queue_) {
        if (now - t.queued < kGrace) break;  // the queue is in arrival order
        ++waited;
      }
      std::size_t covered = idle_ + starting_;
      std::size_t want = waited > covered ? waited - covered : 0;
      std::size_t fresh = static_cast<std::size_t>(
          std::distance(running_.lower_bound(now - kBlockedAfter), running_.end()));
      std::size_t room = kRunners > fresh + starting_ ? kRunners - fresh - starting_ : 0;
      if (want > room) want = room;
      if (threads_ + want > kMaxThreads) want = threads_ < kMaxThreads ? kMaxThreads - threads_ : 0;
      if (want == 0) {
        // Look again when the oldest uncovered task has waited out the
        // grace, or when a running task may have become a blocked one.
        std::size_t i = std::min(covered, queue_.size() - 1);
        auto due = queue_[i].queued + kGrace;
        superCv_.wait_until(lock, due > now ? due : now + kGrace);
        continue;
      }
      threads_ += want;
      starting_ += want;
      lock.unlock();
      std::size_t failed = 0;
      for (std::size_t i = 0; i < want; ++i)
        if (!spawn()) ++failed;
      lock.lock();
      if (failed > 0) {
        threads_ -= failed;
        starting_ -= failed;
        lock.unlock();
        log.error().err("cannot create thread").msg("blocking executor");
        lock.lock();
        // With no thread left to take it, run the work here rather than lose it.
        if (threads_ == 0 && !queue_.empty()) {
          Task t = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          runGuarded(t.fn, "blocking");
          lock.lock();
        } else {
          superCv_.wait_for(lock, kGrace);
        }
      }
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    --starting_;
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
      std::function<void()> fn = std::move(queue_.front().fn);
      queue_.pop_front();
      Slot slot{running_.insert(Clock::now()), true};
      tSlot = &slot;
      lock.unlock();
      runGuarded(fn, "blocking");
      fn = nullptr;
      lock.lock();
      tSlot = nullptr;
      if (slot.counted) running_.erase(slot.it);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;       // workers
  std::condition_variable superCv_;  // the supervisor
  std::deque<Task> queue_;
  std::multiset<Clock::time_point> running_;  // start times of the tasks running now
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // made, not yet taking work
  std::size_t threads_ = 0;
};

thread_local Pool::Slot* Pool::tSlot = nullptr;

// Process-lifetime singletons, never destroyed: detached threads may still
// use them while the process exits.
Pool& pool() {
  static NoDestructor<Pool> p;
  return *p;
}

struct Loop {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
  Loop(int threads, const char* where) : ioc(threads) {
    for (int i = 0; i < threads; ++i) {
      std::thread([this, where] {
        pthread_setname_np(pthread_self(), std::string(where).substr(0, 15).c_str());
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            log.error().err(e.what()).str("where", where).msg("background task failed");
          } catch (...) {
            log.error().err("unknown exception").str("where", where).msg("background task failed");
          }
        }
      }).detach();
    }
  }
};

}  // namespace

void runBlocking(std::function<void()> fn) { pool().submit(std::move(fn)); }

boost::asio::io_context& runForever(int threads, const char* where) {
  return (new Loop(threads, where))->ioc;  // never destroyed: detached threads run it to the end
}

boost::asio::io_context& timers() {
  static boost::asio::io_context& t = runForever(2, "timers");
  return t;
}

std::size_t blockingThreads() { return pool().threads(); }
std::size_t blockingThreadsBusy() { return pool().busy(); }

BlockingWait::BlockingWait() : active_(pool().enterWait()) {}
BlockingWait::~BlockingWait() {
  if (active_) pool().leaveWait();
}

}  // namespace hg::exec
