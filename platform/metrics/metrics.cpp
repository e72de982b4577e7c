/*
 * Builds the Prometheus text for the series defined in a Registry and reads process figures from
 * /proc. Each defining call stores its value object, then files a Series pointing to it under the
 * Family of that name, so series that share a name share one HELP and TYPE header. Callers update
 * the returned objects through atomics, and render() later walks families and series, following
 * those pointers or calling the stored read functions. The free functions at the end return
 * doubles, so they fit gauge() as read functions.
 */
#include "platform/metrics/metrics.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hg::metrics {

namespace {

// Backslash, double quote and line feed would break the quoted label value or the line, so they
// become two characters each: a"b is written as a\"b.
std::string escapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[64];
  // The shortest text that reads back as v; plain decimals where they are short.
  const double a = std::fabs(v);
  // Zero needs its own test because it lies below 1e-6. 0.0005 is written as 0.0005, while 1e15
  // and larger go to the general form, which may use an exponent. This keeps the fixed form short
  // enough for buf.
  const auto fmt = a == 0 || (a >= 1e-6 && a < 1e15) ? std::chars_format::fixed : std::chars_format::general;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

void writeLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                 std::string_view extraValue = {}) {
  // With no labels at all the braces are left out, giving "x_up 1". Label names are written as
  // given; only values are escaped.
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += escapeLabel(v);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    out += escapeLabel(extraValue);
    out += '"';
  }
  out += '}';
}

void appendValue(std::string& out, std::string_view v) {
  out += ' ';
  out += v;
  out += '\n';
}

}  // namespace

// bounds_ is declared before counts_, so its size is read after the move has filled it. The one
// slot beyond the bounds counts values above the last bound, the +Inf bucket.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

// Finds the first bound that is not below the value, so bounds must be ascending and a value equal
// to a bound counts in that bound's bucket. With bounds {0.1, 1}, 0.5 goes to slot 1 and 3 to slot
// 2.
void Histogram::observe(double seconds) {
  std::size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole nanoseconds so that one integer fetch_add is enough: 0.5 adds
  // 500000000. The sum is unsigned, so zero and negative values are counted but add nothing.
  if (seconds > 0) sumNanos_.fetch_add(static_cast<uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

std::vector<double> latencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

// Finds the family by name or appends it. The help and type of the first definition stay; those of
// later calls with the same name are ignored. The reference holds only until the next append to
// families_, so callers use it at once.
Registry::Family& Registry::family(std::string_view name, std::string_view help, std::string_view type) {
  for (Family& f : families_)
    if (f.name == name) return f;
  families_.push_back(Family{std::string(name), std::string(help), std::string(type), {}});
  return families_.back();
}

Counter& Registry::counter(std::string_view name, std::string_view help, Labels labels) {
  // A deque keeps its elements in place when it grows at the end, so the pointer in the Series and
  // the reference returned to the caller both stay valid as more counters are defined.
  Counter& c = counters_.emplace_back();
  Series s;
  s.labels = std::move(labels);
  s.counter = &c;
  family(name, help, "counter").series.push_back(std::move(s));
  return c;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                               Labels labels) {
  Histogram& h = histograms_.emplace_back(std::move(bounds));
  Series s;
  s.labels = std::move(labels);
  s.histogram = &h;
  family(name, help, "histogram").series.push_back(std::move(s));
  return h;
}

void Registry::gauge(std::string_view name, std::string_view help, std::function<double()> read, Labels labels) {
  Series s;
  s.labels = std::move(labels);
  s.gauge = std::move(read);
  family(name, help, "gauge").series.push_back(std::move(s));
}

void Registry::readCounter(std::string_view name, std::string_view help, std::function<double()> read, Labels labels) {
  Series s;
  s.labels = std::move(labels);
  // The function goes into the gauge slot, so render() reads it through the same branch as a
  // gauge; only the family's type differs.
  s.gauge = std::move(read);
  family(name, help, "counter").series.push_back(std::move(s));
}

StatusCounters& Registry::statusCounters(std::string_view name, std::string_view help, Labels labels,
                                         std::string_view statusLabel) {
  StatusCounters& c = statuses_.emplace_back();
  Series s;
  s.labels = std::move(labels);
  s.status = &c;
  s.statusLabel = std::string(statusLabel);
  family(name, help, "counter").series.push_back(std::move(s));
  return c;
}

std::string Registry::render() const {
  std::string out;
  for (const Family& f : families_) {
    for (std::string_view part : {"# HELP ", f.name.c_str(), " ", f.help.c_str(), "\n# TYPE ", f.name.c_str(), " ",
                                  f.type.c_str(), "\n"})
      out += part;
    for (const Series& s : f.series) {
      // Each defining method sets just one of these four members, and that member picks the output
      // form.
      if (s.counter) {
        out += f.name;
        writeLabels(out, s.labels);
        appendValue(out, std::to_string(s.counter->value()));
      } else if (s.status) {
        // The range matches the codes that StatusCounters accepts. Codes never counted are
        // skipped, so a series without traffic adds no lines below its header.
        for (int code = 100; code < 600; ++code) {
          uint64_t v = s.status->value(code);
          if (!v) continue;
          out += f.name;
          writeLabels(out, s.labels, s.statusLabel, std::to_string(code));
          appendValue(out, std::to_string(v));
        }
      } else if (s.histogram) {
        const Histogram& h = *s.histogram;
        // Slots hold separate counts, but the format wants running totals: slots 1, 1, 1 are
        // written as 1, 2, 3. The loop runs one past the bounds to include +Inf.
        uint64_t cumulative = 0;
        for (std::size_t i = 0; i <= h.bounds().size(); ++i) {
          cumulative += h.bucket(i);
          out += f.name;
          out += "_bucket";
          writeLabels(out, s.labels, "le", i < h.bounds().size() ? number(h.bounds()[i]) : "+Inf");
          appendValue(out, std::to_string(cumulative));
        }
        out += f.name;
        out += "_sum";
        writeLabels(out, s.labels);
        appendValue(out, number(h.sum()));
        out += f.name;
        out += "_count";
        writeLabels(out, s.labels);
        appendValue(out, std::to_string(h.count()));
      } else if (s.gauge) {
        out += f.name;
        writeLabels(out, s.labels);
        appendValue(out, number(s.gauge()));
      }
    }
  }
  return out;
}

namespace {

// A "Name:   value kB" line of /proc/self/status.
double statusField(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so a longer name that merely starts with field is
    // passed over. The size test keeps the index inside the line.
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    std::istringstream rest(line.substr(field.size() + 1));
    double v = 0;
    std::string unit;
    rest >> v >> unit;
    // "2048 kB" gives 2097152. A line without a unit, such as the thread count, leaves unit empty
    // and is returned as it stands.
    return unit == "kB" ? v * 1024 : v;
  }
  return 0;
}

}  // namespace

double residentMemoryBytes() { return statusField("VmRSS"); }
double threadCount() { return statusField("Threads"); }

double processStartTimeSeconds() {
  // /proc/self/stat field 22 is the start in clock ticks after boot; the
  // command name (field 2) may hold blanks, so count from its closing ')'.
  static const double started = [] {
    // Runs once, at the first call; later calls return the stored value.
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0.0;
    // Skips the bracket and the blank after it, so the first word read is field 3 and the loop
    // ends with field 22 in field.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    const double ticks = std::strtod(field.c_str(), nullptr);
    std::ifstream procStat("/proc/stat");
    double boot = 0;
    for (std::string key; procStat >> key;) {
      if (key == "btime") {
        procStat >> boot;
        break;
      }
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    // With a boot time of 1700000000, 5000 ticks at 100 per second give 1700000050. Without a boot
    // time or tick rate the result is 0.
    return boot > 0 && hz > 0 ? boot + ticks / static_cast<double>(hz) : 0.0;
  }();
  return started;
}

}  // namespace hg::metrics
