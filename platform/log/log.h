// The process-wide structured logger. One event is one whole line on
// standard error: level, message, then name=value fields ("error" first,
// the others in name order), no time stamp. fatal() writes its line and ends
// the process with exit status 1. Control bytes and bytes that are not valid
// UTF-8 in a value are written as \xHH escapes (\n, \r, \t, \" and \\ as
// such), inside quotes. configure() can leave out the levels below one,
// start console lines with an RFC 3339 UTC time, or write each event as one
// JSON object instead: {"time":…,"level":…,"message":…,"error":…, fields…}
// (numbers and booleans as such, text as JSON strings, bytes that are not
// valid UTF-8 as the text \xHH).
//
//   log.debug().str("username", u).str("domain", d).msg("got lnurl request");
//   log.error().err(e).str("name", n).msg("failed to get name");
//   log.debugf("Zap relays: %v", text);      // printf-style debug line
//
// Credentials never go into a field: callers pass only what may be shown.
// Thread safety: any thread may log at once; formatting holds no lock.
// Logging never waits for the descriptor: each line goes whole into a
// bounded buffer (kBufferBytes) that one writer thread per descriptor
// drains, a batch of lines per system call, in the order they were logged.
// When the reader of standard error falls behind and the buffer is full,
// lines are dropped whole and counted (droppedLogLines()), and once there is
// room again one error line says how many. Before ending the process without
// the usual exit, call flush().
//
// An event loop's thread may hold its lines instead (HeldLines): they are
// written together, in one system call, once the handlers of its current
// round have run, rather than one call per line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/result.h"

namespace hg {

enum class LogLevel { Debug, Info, Error, Fatal };
enum class LogFormat { Console, Json };

struct LogOptions {
  LogLevel level = LogLevel::Debug;  // events below it are left out (fatal never)
  LogFormat format = LogFormat::Console;
  bool time = false;  // console lines begin with the time (JSON always has it)
};

class Logger;

// One event being built. Fields are formatted as they are added; msg()
// writes the line. An event that is dropped without msg() writes nothing,
// hence [[nodiscard]] on everything that returns one.
class [[nodiscard]] LogEvent {
 public:
  LogEvent(Logger& l, LogLevel lv);
  ~LogEvent();
  LogEvent(const LogEvent&) = delete;
  LogEvent& operator=(const LogEvent&) = delete;
  LogEvent& str(std::string_view name, std::string_view value);
  LogEvent& num(std::string_view name, long long value);
  LogEvent& boolean(std::string_view name, bool value);
  LogEvent& err(const Error& e);
  LogEvent& err(std::string_view text);
  // Writes the line. For a fatal event the process then exits with status 1.
  void msg(std::string_view message);

 protected:
  [[noreturn]] void msgAndExit(std::string_view message);

 private:
  // One field: its name (for ordering) and its formatted ` name=value` text,
  // both held in text_.
  struct Field {
    std::uint32_t nameAt, nameLen, textAt, textLen;
  };
  // quote: a text value (JSON string); otherwise a number or boolean.
  void add(std::string_view name, std::string_view value, bool quote = true);

  Logger& logger_;
  LogLevel level_;
  bool on_;    // at or above the configured level
  bool json_;  // the format when the event began
  bool hasError_ = false;
  std::string error_;  // formatted ` error=value`
  std::string text_;
  static constexpr std::size_t kInline = 8;
  Field inline_[kInline];
  std::size_t count_ = 0;
  std::vector<Field> more_;  // fields beyond kInline
};

// A fatal event: msg() writes the line and ends the process (status 1).
class [[nodiscard]] FatalEvent : public LogEvent {
 public:
  explicit FatalEvent(Logger& l) : LogEvent(l, LogLevel::Fatal) {}
  FatalEvent& str(std::string_view n, std::string_view v) { return static_cast<FatalEvent&>(LogEvent::str(n, v)); }
  FatalEvent& num(std::string_view n, long long v) { return static_cast<FatalEvent&>(LogEvent::num(n, v)); }
  FatalEvent& boolean(std::string_view n, bool v) { return static_cast<FatalEvent&>(LogEvent::boolean(n, v)); }
  FatalEvent& err(const Error& e) { return static_cast<FatalEvent&>(LogEvent::err(e)); }
  FatalEvent& err(std::string_view t) { return static_cast<FatalEvent&>(LogEvent::err(t)); }
  [[noreturn]] void msg(std::string_view message) { msgAndExit(message); }
};

class Logger {
 public:
  static constexpr std::size_t kBufferBytes = 4u << 20;  // per descriptor

  // Start-up sets these once, before serving; events begun afterwards follow.
  void configure(const LogOptions& options);
  // The buffer's bound (tests); 0 restores kBufferBytes.
  void setBufferLimit(std::size_t bytes);

  LogEvent debug() { return LogEvent(*this, LogLevel::Debug); }
  LogEvent info() { return LogEvent(*this, LogLevel::Info); }
  LogEvent error() { return LogEvent(*this, LogLevel::Error); }
  FatalEvent fatal() { return FatalEvent(*this); }
  template <class... A>
  void debugf(std::string_view f, const A&... a) {
    debug().msg(Sprintf(f, a...));
  }

  // Replaces where lines go (tests); nullptr restores standard error.
  void setSink(std::function<void(std::string_view line)> sink);
  // Writes one whole line to standard error (see the thread rule above):
  // lines never interleave, on a pipe either, and keep their order.
  void write(std::string_view line);
  // Returns once every line logged before it (standard error and
  // writeStdout) has been written.
  void flush();
};

extern Logger log;

// Lines dropped so far because the buffer was full.
std::uint64_t droppedLogLines();

// While alive, lines this thread logs to standard error are held, not
// written, and written together by release() or when it ends. `onHold` runs
// on the first line of each batch, so the caller can schedule release(): an
// io thread posts it behind the handlers already queued, so one write
// carries the lines of a whole round. Error and fatal lines, flush() on this
// thread, and lines to a replaced sink are not held. One per thread; the
// thread's own object, touched by no other thread.
class HeldLines {
 public:
  explicit HeldLines(std::function<void()> onHold);
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
  // Writes the held lines (if any) and goes on holding.
  static void release();
};

// Writes text to standard output as one write (the watcher's lines).
void writeStdout(std::string_view text);
// Replaces where standard-output lines go (tests); nullptr restores stdout.
void setStdoutSink(std::function<void(std::string_view)> sink);

}  // namespace hg
