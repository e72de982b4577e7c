#include "platform/log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "platform/base/nodestructor.h"

namespace hg {

Logger log;

namespace {

// Guards the sinks: writers share it, setting a sink takes it alone. None of
// the three is destroyed: detached threads may still log while the process
// exits.
std::shared_mutex& sinkMutex() {
  static NoDestructor<std::shared_mutex> m;
  return *m;
}
std::function<void(std::string_view)>& stderrSink() {
  static NoDestructor<std::function<void(std::string_view)>> s;
  return *s;
}
std::function<void(std::string_view)>& stdoutSink() {
  static NoDestructor<std::function<void(std::string_view)>> s;
  return *s;
}

// One write(2) for the whole text; only a short write (a pipe or terminal
// interrupted by a signal) needs another.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::atomic<std::uint64_t> gDropped{0};
std::atomic<std::size_t> gBufferLimit{Logger::kBufferBytes};

void reportDropped(std::uint64_t n);
// Set while a writer thread logs its report of dropped lines: that one line
// goes in even over the bound, so that no count is lost.
thread_local bool tReporting = false;

// The lines for one descriptor: a bounded buffer that loggers append whole
// lines to and one writer thread of its own drains, a batch per write(2).
// Logging never waits for the descriptor: when the buffer is full the lines
// are dropped and counted, and once the writer has made room it logs how
// many. Never destroyed (detached threads may log while the process exits).
struct Channel {
  explicit Channel(int f) : fd(f) {}
  const int fd;
  std::mutex mu;
  std::condition_variable wake;  // the writer waits here for lines
  std::condition_variable idle;  // flush() waits here for the writer
  std::string pending;           // whole lines, in the order they were logged
  bool started = false;
  bool writerWaiting = false;
  std::uint64_t added = 0;       // batches appended so far
  std::uint64_t written = 0;     // batches written so far
  std::uint64_t unreported = 0;  // lines dropped since the last report
  int flushing = 0;

  void add(std::string_view lines) {
    std::unique_lock<std::mutex> g(mu);
    if (!tReporting && pending.size() + lines.size() > gBufferLimit.load(std::memory_order_relaxed)) {
      const auto n = static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
      unreported += n;
      gDropped.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    pending.append(lines);
    ++added;
    if (!startWriter() && writerWaiting) wake.notify_one();
  }

  // mu held. Whether the writer had to be started (it then finds the lines).
  bool startWriter() {
    if (started) return false;
    started = true;
    std::thread([this] { run(); }).detach();
    return true;
  }

  // After each write the writer lingers a moment before it asks to be woken:
  // lines logged meanwhile wait for it without a wake-up each, so a busy
  // server pays at most one wake-up of the writer per kLinger, not one per
  // round of lines.
  static constexpr std::chrono::milliseconds kLinger{1};

  void run() {
    std::string batch;
    std::unique_lock<std::mutex> g(mu);
    bool lingered = false;
    for (;;) {
      while (pending.empty()) {
        if (!lingered) {
          wake.wait_for(g, kLinger);  // loggers do not notify meanwhile; flush() does
          lingered = true;
          continue;
        }
        writerWaiting = true;
        wake.wait(g);
        writerWaiting = false;
      }
      lingered = false;
      std::swap(pending, batch);
      const std::uint64_t upTo = added;
      g.unlock();
      writeAll(fd, batch);
      batch.clear();
      if (batch.capacity() > (1u << 20)) std::string().swap(batch);
      g.lock();
      // Room again: say how many lines went missing, once. Logged before the
      // batch counts as written, so that a flush() that returns after this
      // batch leaves the report to the next flush() at worst.
      if (unreported && pending.size() < gBufferLimit.load(std::memory_order_relaxed) / 2) {
        const std::uint64_t n = std::exchange(unreported, 0);
        g.unlock();
        tReporting = true;  // the report itself is never dropped
        reportDropped(n);
        tReporting = false;
        g.lock();
      }
      written = upTo;
      if (flushing) idle.notify_all();
    }
  }

  // Returns once everything added before the call is written.
  void flush() {
    std::unique_lock<std::mutex> g(mu);
    const std::uint64_t target = added;
    if (written < target && !startWriter()) wake.notify_one();  // cut a linger short
    ++flushing;
    idle.wait(g, [&] { return written >= target; });
    --flushing;
  }

  // A forked child has no writer thread: it starts its own. Its mutex was
  // taken before the fork and is let go here; the condition variables may
  // count waiters of the parent and are made afresh.
  void afterFork() {
    mu.unlock();
    new (&wake) std::condition_variable;
    new (&idle) std::condition_variable;
    started = false;
    writerWaiting = false;
    flushing = 0;
    // What the parent's writer had taken is the parent's to write.
    written = pending.empty() ? added : added - 1;
  }
};

Channel& channelOf(int fd);

void lockAll() {
  channelOf(1).mu.lock();
  channelOf(2).mu.lock();
}
void unlockAll() {
  channelOf(2).mu.unlock();
  channelOf(1).mu.unlock();
}

Channel& channelOf(int fd) {
  static NoDestructor<Channel> out(1);
  static NoDestructor<Channel> err(2);
  static const bool once = [] {
    pthread_atfork(lockAll, unlockAll, [] {
      for (Channel* c : {err.get(), out.get()}) c->afterFork();
    });
    // A process that ends by exit() or by returning from main writes what
    // it logged first.
    std::atexit([] { log.flush(); });
    return true;
  }();
  (void)once;
  return fd == 1 ? *out : *err;
}

// The lines a thread holds for standard error (HeldLines).
struct Held {
  bool on = false;
  bool scheduled = false;  // onHold ran for the lines held now
  std::string lines;
  std::function<void()> onHold;
};
thread_local Held held;

void releaseHeld() {
  if (held.lines.empty()) return;
  channelOf(2).add(held.lines);
  held.lines.clear();
  if (held.lines.capacity() > (1u << 20)) std::string().swap(held.lines);
  held.scheduled = false;
}

// A line for descriptor fd when no sink replaces it: held by this thread,
// or added to the descriptor's channel.
void toChannel(int fd, std::string_view line, bool urgent) {
  if (fd == 2 && held.on) {
    held.lines.append(line);
    if (urgent) {
      releaseHeld();
    } else if (!held.scheduled) {
      held.scheduled = true;
      held.onHold();
    }
    return;
  }
  channelOf(fd).add(line);
}

// Set once a sink was ever set (tests): until then no line takes the sink
// lock, whose shared count every logging thread would otherwise write.
std::atomic<bool> gSinkSet{false};

void writeLine(int fd, const std::function<void(std::string_view)>& (*sink)(), std::string_view line,
               bool urgent = true) {
  if (!gSinkSet.load(std::memory_order_acquire)) {
    toChannel(fd, line, urgent);
    return;
  }
  {
    std::shared_lock<std::shared_mutex> g(sinkMutex());
    if (!sink()) {
      toChannel(fd, line, urgent);
      return;
    }
  }
  // A replaced sink (tests) is called by one thread at a time.
  std::unique_lock<std::shared_mutex> g(sinkMutex());
  if (const auto& f = sink())
    f(line);
  else
    channelOf(fd).add(line);
}

void reportDropped(std::uint64_t n) {
  log.error().num("lines", static_cast<long long>(n)).msg("log lines dropped: the log's reader fell behind");
}

const std::function<void(std::string_view)>& stderrSinkRef() { return stderrSink(); }
const std::function<void(std::string_view)>& stdoutSinkRef() { return stdoutSink(); }

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the byte
// there does not start one (overlong forms, surrogates and code points above
// U+10FFFF are not valid).
std::size_t utf8Seq(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf)
    n = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return n;
}

// Whether every byte is printable ASCII other than blank, quote and "=".
bool plain(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '=') return false;
  }
  return true;
}

const char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// v in quotes: \", \\, \n, \r and \t as such, valid UTF-8 as it is, other
// control bytes and bytes that are not valid UTF-8 as \xHH; in JSON, where
// \x is no escape, control bytes as \u00XX and the others as the text \xHH.
void appendQuoted(std::string& out, std::string_view v, bool json) {
  out += '"';
  for (std::size_t i = 0; i < v.size(); ++i) {
    char ch = v[i];
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x80 && !isControl(c)) {
      out += ch;
    } else if (std::size_t n = c < 0x80 ? 0 : utf8Seq(v, i)) {
      out.append(v.substr(i, n));
      i += n - 1;
    } else {
      out += c < 0x80 ? (json ? "\\u00" : "\\x") : (json ? "\\\\x" : "\\x");
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
}

// Values with blanks, quotes, "=", control bytes or anything not printable
// ASCII are looked at byte by byte: valid UTF-8 stays as it is, control bytes
// and invalid UTF-8 become \xHH, and the value is quoted if anything besides
// valid UTF-8 letters made it need care. So a line stays one line, and text
// from a request cannot put raw control bytes (NUL, ESC sequences) or broken
// UTF-8 into the log.
void appendValue(std::string& out, std::string_view v) {
  if (plain(v)) {
    out += v;
    return;
  }
  bool quote = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '"' || c == '=' || isControl(c)) quote = true;
    } else if (std::size_t n = utf8Seq(v, i)) {
      i += n - 1;
    } else {
      quote = true;
    }
  }
  if (!quote) {
    out += v;
    return;
  }
  appendQuoted(out, v, false);
}

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DBG";
    case LogLevel::Info: return "INF";
    case LogLevel::Error: return "ERR";
    case LogLevel::Fatal: return "FTL";
  }
  return "???";
}

const char* jsonLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Error: return "error";
    case LogLevel::Fatal: return "fatal";
  }
  return "?";
}

void appendJsonString(std::string& out, std::string_view v) { appendQuoted(out, v, true); }

// Now as RFC 3339 in UTC, to the millisecond: 2026-12-21T22:15:03.123Z.
void appendTime(std::string& out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
  out += buf;
}

std::atomic<int> gLevel{static_cast<int>(LogLevel::Debug)};
std::atomic<bool> gJson{false};
std::atomic<bool> gTime{false};

// The line of the calling thread, reused: formatting a line allocates
// nothing once it has grown to the longest line this thread wrote.
std::string& lineBuffer() {
  thread_local std::string line;
  line.clear();
  return line;
}

// The field text of the last event this thread ended, kept for its next one
// so that an event does not allocate (an event begun inside another one's
// building finds none and allocates its own).
thread_local std::string spareText;

}  // namespace

LogEvent::LogEvent(Logger& l, LogLevel lv)
    : logger_(l),
      level_(lv),
      on_(lv == LogLevel::Fatal || static_cast<int>(lv) >= gLevel.load(std::memory_order_relaxed)),
      json_(gJson.load(std::memory_order_relaxed)) {
  if (on_) text_.swap(spareText);
}

LogEvent::~LogEvent() {
  if (text_.capacity() == 0 || text_.capacity() > 4096) return;
  text_.clear();
  spareText.swap(text_);
}

void LogEvent::add(std::string_view name, std::string_view value, bool quote) {
  if (!on_) return;
  if (text_.capacity() < 128) text_.reserve(128);
  Field f;
  f.nameAt = static_cast<std::uint32_t>(text_.size());
  f.nameLen = static_cast<std::uint32_t>(name.size());
  text_ += name;
  f.textAt = static_cast<std::uint32_t>(text_.size());
  if (json_) {
    text_ += ',';
    appendJsonString(text_, name);
    text_ += ':';
    if (quote)
      appendJsonString(text_, value);
    else
      text_ += value;
  } else {
    text_ += ' ';
    appendValue(text_, name);
    text_ += '=';
    appendValue(text_, value);
  }
  f.textLen = static_cast<std::uint32_t>(text_.size() - f.textAt);
  if (count_ < kInline)
    inline_[count_] = f;
  else
    more_.push_back(f);
  ++count_;
}

LogEvent& LogEvent::str(std::string_view name, std::string_view value) {
  add(name, value);
  return *this;
}
LogEvent& LogEvent::num(std::string_view name, long long value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  add(name, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), false);
  return *this;
}
LogEvent& LogEvent::boolean(std::string_view name, bool value) {
  add(name, value ? "true" : "false", false);
  return *this;
}
LogEvent& LogEvent::err(const Error& e) { return err(e.text); }
LogEvent& LogEvent::err(std::string_view text) {
  if (!on_) return *this;
  if (json_) {
    error_.assign(",\"error\":");
    appendJsonString(error_, text);
  } else {
    error_.assign(" error=");
    appendValue(error_, text);
  }
  hasError_ = true;
  return *this;
}

void LogEvent::msg(std::string_view message) {
  if (!on_) return;
  std::string& line = lineBuffer();
  // A message ending in line breaks (printf-style lines) keeps the event on
  // one line; other control characters inside it become blanks, and bytes
  // that are not valid UTF-8 \xHH.
  while (!message.empty() && (message.back() == '\n')) message.remove_suffix(1);
  if (json_) {
    line += "{\"time\":\"";
    appendTime(line);
    line += "\",\"level\":\"";
    line += jsonLevelName(level_);
    line += "\",\"message\":";
    appendJsonString(line, message);
  } else {
    if (gTime.load(std::memory_order_relaxed)) {
      appendTime(line);
      line += ' ';
    }
    line += levelName(level_);
    line += ' ';
  }
  for (std::size_t i = 0; i < message.size() && !json_; ++i) {
    auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x80) {
      line += isControl(c) ? ' ' : message[i];
    } else if (std::size_t n = utf8Seq(message, i)) {
      line.append(message.substr(i, n));
      i += n - 1;
    } else {
      appendHex(line, c);
    }
  }
  if (hasError_) line += error_;
  // Fields in name order; fields of one name in the order they were added.
  Field* order[kInline];
  std::vector<Field*> big;
  Field** begin = order;
  if (count_ > kInline) {
    big.reserve(count_);
    for (std::size_t i = 0; i < kInline; ++i) big.push_back(&inline_[i]);
    for (auto& f : more_) big.push_back(&f);
    begin = big.data();
  } else {
    for (std::size_t i = 0; i < count_; ++i) order[i] = &inline_[i];
  }
  const std::string_view text = text_;
  auto before = [&](const Field* a, const Field* b) {
    return text.substr(a->nameAt, a->nameLen) < text.substr(b->nameAt, b->nameLen);
  };
  if (count_ <= kInline) {
    // A few fields: an insertion sort, stable and without the buffer
    // stable_sort would allocate.
    for (std::size_t i = 1; i < count_; ++i)
      for (std::size_t j = i; j > 0 && before(begin[j], begin[j - 1]); --j) std::swap(begin[j], begin[j - 1]);
  } else {
    std::stable_sort(begin, begin + count_, before);
  }
  for (std::size_t i = 0; i < count_; ++i) line.append(text.substr(begin[i]->textAt, begin[i]->textLen));
  if (json_) line += '}';
  line += '\n';
  writeLine(2, stderrSinkRef, line, level_ == LogLevel::Error || level_ == LogLevel::Fatal);
  if (level_ == LogLevel::Fatal) {
    logger_.flush();
    std::_Exit(1);
  }
}

void LogEvent::msgAndExit(std::string_view message) {
  msg(message);
  logger_.flush();
  std::_Exit(1);
}

void Logger::flush() {
  releaseHeld();
  channelOf(2).flush();
  channelOf(1).flush();
}

std::uint64_t droppedLogLines() { return gDropped.load(std::memory_order_relaxed); }

void Logger::configure(const LogOptions& o) {
  gLevel = static_cast<int>(o.level);
  gJson = o.format == LogFormat::Json;
  gTime = o.time;
}

void Logger::setBufferLimit(std::size_t bytes) { gBufferLimit = bytes ? bytes : kBufferBytes; }

void Logger::setSink(std::function<void(std::string_view)> sink) {
  std::unique_lock<std::shared_mutex> g(sinkMutex());
  gSinkSet = true;
  stderrSink() = std::move(sink);
}

void Logger::write(std::string_view line) { writeLine(2, stderrSinkRef, line); }

HeldLines::HeldLines(std::function<void()> onHold) {
  held.on = true;
  held.onHold = std::move(onHold);
}

HeldLines::~HeldLines() {
  releaseHeld();
  held.on = false;
  held.scheduled = false;
  held.onHold = nullptr;
}

void HeldLines::release() { releaseHeld(); }

void writeStdout(std::string_view text) { writeLine(1, stdoutSinkRef, text); }

void setStdoutSink(std::function<void(std::string_view)> sink) {
  std::unique_lock<std::shared_mutex> g(sinkMutex());
  gSinkSet = true;
  stdoutSink() = std::move(sink);
}

}  // namespace hg
