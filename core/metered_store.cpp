/*
 * Wraps a store so that its reads, writes and iterations are timed on a steady clock and recorded
 * in the server's histograms. Each timed call reads the clock, forwards to the wrapped store,
 * records the time and returns the result untouched, so failed calls are counted too. Iterations
 * are timed by a wrapper around the iterator instead, because their work is spread over many
 * calls.
 */
#include "core/metered_store.h"

#include <chrono>

#include "core/metrics.h"

namespace hg {

namespace {

using Clock = std::chrono::steady_clock;

// The histograms take seconds, so the elapsed time is converted to a double first: 250 ms is
// recorded as 0.25.
void observe(metrics::Histogram* h, Clock::time_point start) {
  h->observe(std::chrono::duration<double>(Clock::now() - start).count());
}

// Times an iteration from its creation to its release.
class MeteredIterator : public kv::Iterator {
 public:
  // The clock starts once the inner iterator exists, so the time to create it is left out.
  explicit MeteredIterator(std::unique_ptr<kv::Iterator> inner) : inner_(std::move(inner)), start_(Clock::now()) {}
  // Records before the inner iterator is released, since members are destroyed after this body.
  // The time includes whatever the caller does between steps, so a slow consumer shows up as a
  // slow iteration.
  ~MeteredIterator() override { observe(serverMetrics().storeIterate, start_); }
  void seekToFirst() override { inner_->seekToFirst(); }
  bool valid() const override { return inner_->valid(); }
  void next() override { inner_->next(); }
  std::string_view key() const override { return inner_->key(); }
  std::string_view value() const override { return inner_->value(); }
  Result<void> status() const override { return inner_->status(); }

 private:
  std::unique_ptr<kv::Iterator> inner_;
  Clock::time_point start_;
};

class MeteredStore : public kv::Store {
 public:
  explicit MeteredStore(std::unique_ptr<kv::Store> inner) : inner_(std::move(inner)) {}
  Result<std::string> get(std::string_view key) override {
    auto start = Clock::now();
    auto r = inner_->get(key);
    observe(serverMetrics().storeGet, start);
    return r;
  }
  Result<void> set(std::string_view key, std::string_view value) override {
    auto start = Clock::now();
    auto r = inner_->set(key, value);
    observe(serverMetrics().storeSet, start);
    return r;
  }
  Result<void> del(std::string_view key) override {
    auto start = Clock::now();
    auto r = inner_->del(key);
    observe(serverMetrics().storeDel, start);
    return r;
  }
  Result<void> replace(std::string_view key, std::string_view expected, std::optional<std::string_view> value) override {
    auto start = Clock::now();
    auto r = inner_->replace(key, expected, value);
    // Conditional replacement shares the "set" series, even when value is empty.
    observe(serverMetrics().storeSet, start);
    return r;
  }
  Result<std::vector<bool>> replaceEach(const std::vector<Replacement>& list) override {
    auto start = Clock::now();
    auto r = inner_->replaceEach(list);
    // Counted as one batch whatever the length of the list.
    observe(serverMetrics().storeWrite, start);
    return r;
  }
  std::unique_ptr<kv::Iterator> iterate() override {
    return std::make_unique<MeteredIterator>(inner_->iterate());
  }
  Result<void> write(const kv::Batch& batch) override {
    auto start = Clock::now();
    auto r = inner_->write(batch);
    observe(serverMetrics().storeWrite, start);
    return r;
  }
  bool shared() const override { return inner_->shared(); }

 private:
  std::unique_ptr<kv::Store> inner_;
};

}  // namespace

std::unique_ptr<kv::Store> meteredStore(std::unique_ptr<kv::Store> inner) {
  return std::make_unique<MeteredStore>(std::move(inner));
}

}  // namespace hg
