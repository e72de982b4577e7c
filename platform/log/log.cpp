#include "platform/log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace hg {

Logger log;

namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& stdoutSink() {
  static std::function<void(std::string_view)> s;
  return s;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Values with blanks, quotes, "=" or control characters are quoted, and
// control characters escaped, so that a line stays one line and text from a
// request cannot put raw control bytes (NUL, ESC sequences) into the log.
std::string quoteIfNeeded(std::string_view v) {
  bool need = false;
  for (char c : v)
    if (c == ' ' || c == '"' || c == '=' || isControl(static_cast<unsigned char>(c))) need = true;
  if (!need) return std::string(v);
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (isControl(static_cast<unsigned char>(c))) {
          out += "\\x";
          out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[static_cast<unsigned char>(c) & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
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
}  // namespace

LogEvent& LogEvent::str(std::string_view name, std::string_view value) {
  fields_.emplace(std::string(name), std::string(value));
  return *this;
}
LogEvent& LogEvent::num(std::string_view name, long long value) {
  fields_.emplace(std::string(name), std::to_string(value));
  return *this;
}
LogEvent& LogEvent::boolean(std::string_view name, bool value) {
  fields_.emplace(std::string(name), value ? "true" : "false");
  return *this;
}
LogEvent& LogEvent::err(const Error& e) { return err(e.text); }
LogEvent& LogEvent::err(std::string_view text) {
  error_ = std::string(text);
  hasError_ = true;
  return *this;
}

void LogEvent::msg(std::string_view message) {
  std::string line = levelName(level_);
  line += ' ';
  // A message ending in line breaks (printf-style lines) keeps the event on
  // one line; other control characters inside it become blanks.
  while (!message.empty() && (message.back() == '\n')) message.remove_suffix(1);
  for (char c : message) line += isControl(static_cast<unsigned char>(c)) ? ' ' : c;
  if (hasError_) {
    line += " error=";
    line += quoteIfNeeded(error_);
  }
  for (const auto& [k, v] : fields_) {
    line += ' ';
    line += quoteIfNeeded(k);
    line += '=';
    line += quoteIfNeeded(v);
  }
  line += '\n';
  logger_.write(line);
  if (level_ == LogLevel::Fatal) std::_Exit(1);
}

void Logger::setSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> g(sinkMutex());
  sink_ = std::move(sink);
}

void Logger::write(std::string_view line) {
  std::lock_guard<std::mutex> g(sinkMutex());
  if (sink_) {
    sink_(line);
    return;
  }
  writeAll(2, line);
}

void writeStdout(std::string_view text) {
  std::lock_guard<std::mutex> g(sinkMutex());
  if (stdoutSink()) {
    stdoutSink()(text);
    return;
  }
  writeAll(1, text);
}

void setStdoutSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> g(sinkMutex());
  stdoutSink() = std::move(sink);
}

}  // namespace hg
