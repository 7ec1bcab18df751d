// The exposition text, byte for byte in both formats, the Accept negotiation and the
// numbers' text (read back with from_chars).
#include "platform/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace {

using metrics::Exposition;
using metrics::Format;
using Type = Exposition::Type;

std::string sampleText(Format format) {
  Exposition out(format);
  out.family("app_requests", Type::Counter, "Requests, by code.\nSecond line \\ here.");
  out.sample({{"route", "/a\"b\\c\nd"}, {"code", "200"}}, std::uint64_t{7});
  out.family("app_open", Type::Gauge, "Open now.");
  out.sample(2.5);
  static constexpr std::array<double, 2> kBounds = {0.0005, 1};
  out.family("app_duration_seconds", Type::Histogram, "Durations.");
  out.histogram({{"route", "/"}}, {.bounds = kBounds, .counts = {1, 2, 3}, .sum = 12.25});
  return out.finish();
}

TEST(Exposition, PrometheusTextFormat) {
  EXPECT_EQ(sampleText(Format::Prometheus),
            "# HELP app_requests_total Requests, by code.\\nSecond line \\\\ here.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a\\\"b\\\\c\\nd\",code=\"200\"} 7\n"
            "# HELP app_open Open now.\n"
            "# TYPE app_open gauge\n"
            "app_open 2.5\n"
            "# HELP app_duration_seconds Durations.\n"
            "# TYPE app_duration_seconds histogram\n"
            "app_duration_seconds_bucket{route=\"/\",le=\"0.0005\"} 1\n"
            "app_duration_seconds_bucket{route=\"/\",le=\"1\"} 3\n"
            "app_duration_seconds_bucket{route=\"/\",le=\"+Inf\"} 6\n"
            "app_duration_seconds_count{route=\"/\"} 6\n"
            "app_duration_seconds_sum{route=\"/\"} 12.25\n");
}

TEST(Exposition, OpenMetricsNamesCounterFamiliesWithoutTotalAndEnds) {
  std::string text = sampleText(Format::OpenMetrics);
  EXPECT_TRUE(
      text.starts_with("# HELP app_requests Requests, by code.\\nSecond line \\\\ here.\n"
                       "# TYPE app_requests counter\n"
                       "app_requests_total{"))
      << text;
  EXPECT_TRUE(text.ends_with("app_duration_seconds_sum{route=\"/\"} 12.25\n# EOF\n")) << text;
}

TEST(Negotiate, AcceptFields) {
  struct Case {
    const char* accept;
    Format expected;
  };
  const Case cases[] = {
      // What Prometheus 2.42 sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::OpenMetrics},
      {"", Format::Prometheus},
      {"*/*", Format::Prometheus},
      {"text/plain", Format::Prometheus},
      {"text/plain;version=0.0.4;q=0.9, application/openmetrics-text;q=0.5", Format::Prometheus},
      {"Application/OpenMetrics-Text ; q=0.5, */*;q=0.9", Format::OpenMetrics},
      {"application/openmetrics-text;q=0", Format::Prometheus},
      {"application/openmetrics-text;q=oops", Format::Prometheus},
      {"application/openmetrics-text;q=0.5, text/plain;q=0.5", Format::OpenMetrics},
  };
  for (const Case& c : cases) EXPECT_EQ(metrics::negotiate(c.accept), c.expected) << c.accept;
  EXPECT_EQ(metrics::contentType(Format::Prometheus), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics::contentType(Format::OpenMetrics),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

TEST(FormatNumber, ReadsBackExactly) {
  const double values[] = {
      0,    1,     0.0005, 2.5, 1e-9, 123456789.125, 1e300, -0.25, 1e-7, 0.1, 1798688893.6491256,
      4e15, 5e-324};
  for (double value : values) {
    std::string text = metrics::formatNumber(value);
    double back = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(ec, std::errc()) << text;
    EXPECT_EQ(end, text.data() + text.size()) << text;
    EXPECT_EQ(back, value) << text;
  }
  EXPECT_EQ(metrics::formatNumber(0.0005), "0.0005");
  EXPECT_EQ(metrics::formatNumber(10), "10");
  EXPECT_EQ(metrics::formatNumber(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(metrics::formatNumber(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(metrics::formatNumber(std::nan("")), "NaN");
}

TEST(BucketOf, BoundsAreInclusive) {
  const std::array<std::uint64_t, 3> bounds = {10, 20, 30};
  EXPECT_EQ(metrics::bucketOf(bounds, 0), 0u);
  EXPECT_EQ(metrics::bucketOf(bounds, 10), 0u);
  EXPECT_EQ(metrics::bucketOf(bounds, 11), 1u);
  EXPECT_EQ(metrics::bucketOf(bounds, 30), 2u);
  EXPECT_EQ(metrics::bucketOf(bounds, 31), 3u);
}

TEST(ProcessMetrics, EverySeriesOfTheClientLibraries) {
  Exposition out(Format::Prometheus);
  metrics::writeProcessMetrics(out);
  std::string text = out.finish();
  for (const char* name : {"\nprocess_cpu_seconds_total ", "\nprocess_resident_memory_bytes ",
                           "\nprocess_virtual_memory_bytes ", "\nprocess_open_fds ",
                           "\nprocess_max_fds ", "\nprocess_start_time_seconds "}) {
    EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  }
}

}  // namespace
