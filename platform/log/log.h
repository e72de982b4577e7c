// The process-wide structured logger. One event is one whole line on
// standard error: level, message, then name=value fields ("error" first,
// the others in name order), no time stamp. fatal() writes its line and ends
// the process with exit status 1.
//
//   log.debug().str("username", u).str("domain", d).msg("got lnurl request");
//   log.error().err(e).str("name", n).msg("failed to get name");
//   log.debugf("Zap relays: %v", text);      // printf-style debug line
//
// Credentials never go into a field: callers pass only what may be shown.
// Thread safety: any thread may log at once; each line is written whole.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/base/result.h"

namespace hg {

enum class LogLevel { Debug, Info, Error, Fatal };

class Logger;

class LogEvent {
 public:
  LogEvent(Logger& l, LogLevel lv) : logger_(l), level_(lv) {}
  LogEvent& str(std::string_view name, std::string_view value);
  LogEvent& num(std::string_view name, long long value);
  LogEvent& boolean(std::string_view name, bool value);
  LogEvent& err(const Error& e);
  LogEvent& err(std::string_view text);
  // Writes the line. For a fatal event the process then exits with status 1.
  void msg(std::string_view message);

 private:
  Logger& logger_;
  LogLevel level_;
  std::string error_;
  bool hasError_ = false;
  std::multimap<std::string, std::string> fields_;
};

class Logger {
 public:
  LogEvent debug() { return LogEvent(*this, LogLevel::Debug); }
  LogEvent info() { return LogEvent(*this, LogLevel::Info); }
  LogEvent error() { return LogEvent(*this, LogLevel::Error); }
  LogEvent fatal() { return LogEvent(*this, LogLevel::Fatal); }
  template <class... A>
  void debugf(std::string_view f, const A&... a) {
    debug().msg(Sprintf(f, a...));
  }

  // Replaces where lines go (tests); nullptr restores standard error.
  void setSink(std::function<void(std::string_view line)> sink);
  void write(std::string_view line);

 private:
  std::function<void(std::string_view)> sink_;
};

extern Logger log;

// Writes text to standard output as one write (the watcher's lines).
void writeStdout(std::string_view text);
// Replaces where standard-output lines go (tests); nullptr restores stdout.
void setStdoutSink(std::function<void(std::string_view)> sink);

}  // namespace hg
