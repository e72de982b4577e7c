#include "platform/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace hg {

Logger log;

namespace {

// Guards the sinks: writers share it, setting a sink takes it alone. None of
// the three is destroyed: detached threads may still log while the process
// exits.
std::shared_mutex& sinkMutex() {
  static auto* m = new std::shared_mutex;
  return *m;
}
std::function<void(std::string_view)>& stderrSink() {
  static auto* s = new std::function<void(std::string_view)>;
  return *s;
}
std::function<void(std::string_view)>& stdoutSink() {
  static auto* s = new std::function<void(std::string_view)>;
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

// Lines for one descriptor, written by one thread at a time: a thread that
// finds no write under way writes its line and whatever other threads add
// meanwhile, a batch per write(2), until nothing is left; a thread that finds
// one under way only adds its line. So threads do not queue in the kernel
// for the file's lock, and every line is written before the writing thread
// returns. Never destroyed (detached threads may log while the process exits).
struct Gather {
  std::mutex mu;
  std::condition_variable idle;
  std::string pending;  // whole lines, in the order they were logged
  std::string writing;  // the batch being written; only the writer touches it
  bool busy = false;
  int waiters = 0;  // threads in flush()

  void add(int fd, std::string_view line) {
    std::unique_lock<std::mutex> g(mu);
    pending.append(line);
    if (busy) return;
    busy = true;
    while (!pending.empty()) {
      std::swap(pending, writing);
      g.unlock();
      writeAll(fd, writing);
      writing.clear();
      if (writing.capacity() > (1u << 20)) std::string().swap(writing);
      g.lock();
    }
    busy = false;
    if (waiters) idle.notify_all();
  }

  void flush() {
    std::unique_lock<std::mutex> g(mu);
    ++waiters;
    idle.wait(g, [&] { return !busy; });
    --waiters;
  }
};

Gather& gatherOf(int fd) {
  static auto* out = new Gather;
  static auto* err = new Gather;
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
  gatherOf(2).add(2, held.lines);
  held.lines.clear();
  if (held.lines.capacity() > (1u << 20)) std::string().swap(held.lines);
  held.scheduled = false;
}

void writeLine(int fd, const std::function<void(std::string_view)>& (*sink)(), std::string_view line,
               bool urgent = true) {
  {
    std::shared_lock<std::shared_mutex> g(sinkMutex());
    if (!sink()) {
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
      gatherOf(fd).add(fd, line);
      return;
    }
  }
  // A replaced sink (tests) is called by one thread at a time.
  std::unique_lock<std::shared_mutex> g(sinkMutex());
  if (const auto& f = sink())
    f(line);
  else
    gatherOf(fd).add(fd, line);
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
    if (c < 0x80) {
      if (isControl(c))
        appendHex(out, c);
      else
        out += ch;
    } else if (std::size_t n = utf8Seq(v, i)) {
      out.append(v.substr(i, n));
      i += n - 1;
    } else {
      appendHex(out, c);
    }
  }
  out += '"';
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

// The line of the calling thread, reused: formatting a line allocates
// nothing once it has grown to the longest line this thread wrote.
std::string& lineBuffer() {
  thread_local std::string line;
  line.clear();
  return line;
}

}  // namespace

void LogEvent::add(std::string_view name, std::string_view value) {
  if (text_.empty()) text_.reserve(128);
  Field f;
  f.nameAt = static_cast<std::uint32_t>(text_.size());
  f.nameLen = static_cast<std::uint32_t>(name.size());
  text_ += name;
  f.textAt = static_cast<std::uint32_t>(text_.size());
  text_ += ' ';
  appendValue(text_, name);
  text_ += '=';
  appendValue(text_, value);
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
  add(name, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return *this;
}
LogEvent& LogEvent::boolean(std::string_view name, bool value) {
  add(name, value ? "true" : "false");
  return *this;
}
LogEvent& LogEvent::err(const Error& e) { return err(e.text); }
LogEvent& LogEvent::err(std::string_view text) {
  error_.assign(" error=");
  appendValue(error_, text);
  hasError_ = true;
  return *this;
}

void LogEvent::msg(std::string_view message) {
  std::string& line = lineBuffer();
  line += levelName(level_);
  line += ' ';
  // A message ending in line breaks (printf-style lines) keeps the event on
  // one line; other control characters inside it become blanks, and bytes
  // that are not valid UTF-8 \xHH.
  while (!message.empty() && (message.back() == '\n')) message.remove_suffix(1);
  for (std::size_t i = 0; i < message.size(); ++i) {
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
  std::stable_sort(begin, begin + count_, [&](const Field* a, const Field* b) {
    return text.substr(a->nameAt, a->nameLen) < text.substr(b->nameAt, b->nameLen);
  });
  for (std::size_t i = 0; i < count_; ++i) line.append(text.substr(begin[i]->textAt, begin[i]->textLen));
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
  gatherOf(2).flush();
  gatherOf(1).flush();
}

void Logger::setSink(std::function<void(std::string_view)> sink) {
  std::unique_lock<std::shared_mutex> g(sinkMutex());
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
  stdoutSink() = std::move(sink);
}

}  // namespace hg
