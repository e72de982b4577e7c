/*
 * Checks the rendered text of a small registry as one exact string, which also fixes the order of
 * families, series and labels, and then checks that the /proc readers find their fields.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

namespace hg::metrics {
namespace {

// The two invoice counters share one header. The observations 0.05, 0.5 and 3 fall into one bucket
// each, so the running totals are 1, 2, 3 and the sum is 3.55.
TEST(Registry, RendersEveryKindInTextFormat) {
  Registry r;
  Counter& made = r.counter("x_invoices_total", "Invoices.", {{"kind", "lnd"}});
  r.counter("x_invoices_total", "Invoices.", {{"kind", "a\"b\\c"}});
  Histogram& h = r.histogram("x_seconds", "Latency.", {0.1, 1});
  r.gauge("x_up", "Up.", [] { return 1.0; });
  StatusCounters& codes = r.statusCounters("x_requests_total", "Requests.", {{"route", "/a"}}, "code");
  made.inc();
  made.inc(2);
  h.observe(0.05);
  h.observe(0.5);
  h.observe(3);
  codes.inc(200);
  codes.inc(200);
  codes.inc(404);
  codes.inc(42);  // not a status: ignored

  EXPECT_EQ(r.render(),
            "# HELP x_invoices_total Invoices.\n"
            "# TYPE x_invoices_total counter\n"
            "x_invoices_total{kind=\"lnd\"} 3\n"
            "x_invoices_total{kind=\"a\\\"b\\\\c\"} 0\n"
            "# HELP x_seconds Latency.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{le=\"0.1\"} 1\n"
            "x_seconds_bucket{le=\"1\"} 2\n"
            "x_seconds_bucket{le=\"+Inf\"} 3\n"
            "x_seconds_sum 3.55\n"
            "x_seconds_count 3\n"
            "# HELP x_up Up.\n"
            "# TYPE x_up gauge\n"
            "x_up 1\n"
            "# HELP x_requests_total Requests.\n"
            "# TYPE x_requests_total counter\n"
            "x_requests_total{route=\"/a\",code=\"200\"} 2\n"
            "x_requests_total{route=\"/a\",code=\"404\"} 1\n");
}

TEST(Process, ReadsProcStatus) {
  // statusField gives 0 when it finds no line, so a positive value shows that the field was read.
  EXPECT_GT(residentMemoryBytes(), 0);
  EXPECT_GE(threadCount(), 1);
}

}  // namespace
}  // namespace hg::metrics
