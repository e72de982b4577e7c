// Counters, gauges and histograms for the Prometheus text format (0.0.4).
// A Registry holds metric families, each a name, a help text, a type and a
// fixed set of series created when the family is defined; the hot path only
// touches atomics (no lock, no allocation). render() writes every series
// in definition order. Series whose labels depend on traffic (HTTP status
// codes) use StatusCounters: one counter per possible code, rendered when
// non-zero.
// Thread safety: define families at start-up on one thread; inc/observe and
// render may then run on any number of threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/stripes.h"

namespace hg::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Cumulative buckets (upper bounds in seconds), a count and a sum.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double seconds);
  const std::vector<double>& bounds() const { return bounds_; }
  uint64_t bucket(std::size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sum() const { return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumNanos_{0};
};

// One counter per HTTP status code 100..599.
class StatusCounters {
 public:
  void inc(int status) {
    if (status >= 100 && status < 600) codes_.add(static_cast<std::size_t>(status - 100), 1);
  }
  uint64_t value(int status) const {
    return status >= 100 && status < 600 ? static_cast<uint64_t>(codes_.sum(static_cast<std::size_t>(status - 100)))
                                         : 0;
  }

 private:
  // Striped: every answer of a route counts here, from every io thread.
  StripedCounters<500> codes_;
};

// Latency buckets for network calls and requests, in seconds.
std::vector<double> latencyBuckets();

class Registry {
 public:
  // Each returns a series that lives as long as the registry.
  Counter& counter(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> bounds, Labels labels = {});
  // A gauge read when rendered.
  void gauge(std::string_view name, std::string_view help, std::function<double()> read, Labels labels = {});
  // A counter kept elsewhere (it only grows), read when rendered.
  void readCounter(std::string_view name, std::string_view help, std::function<double()> read, Labels labels = {});
  // Counters of name{labels..., statusLabel=<code>}.
  StatusCounters& statusCounters(std::string_view name, std::string_view help, Labels labels,
                                 std::string_view statusLabel);

  // The whole exposition text.
  std::string render() const;

 private:
  struct Series {
    Labels labels;
    Counter* counter = nullptr;
    Histogram* histogram = nullptr;
    StatusCounters* status = nullptr;
    std::string statusLabel;
    std::function<double()> gauge;
  };
  struct Family {
    std::string name, help, type;
    std::vector<Series> series;
  };
  Family& family(std::string_view name, std::string_view help, std::string_view type);

  std::vector<Family> families_;
  std::deque<Counter> counters_;
  std::deque<Histogram> histograms_;
  std::deque<StatusCounters> statuses_;
};

// The process's resident memory in bytes and its thread count, from /proc.
double residentMemoryBytes();
double threadCount();
// When the process started, in seconds since the Unix epoch (from /proc).
double processStartTimeSeconds();

}  // namespace hg::metrics
