// Metrics for a Prometheus scrape: counts kept where they happen, and the text that a
// scrape reads, in the Prometheus text format (version 0.0.4) or OpenMetrics 1.0.0.
//
// Counting costs no shared write: an OwnedCounter has one writer thread (an event
// loop), which adds with a plain load and store, and any thread may read it; a scrape
// sums the owners' counters. A SharedCounter is for events that are rare next to
// requests (a save, a refused sign-in), from any thread.
//
// Exposition writes one family after another: family() opens it with its HELP and TYPE
// lines, then its samples follow. Names follow the Prometheus conventions, which the
// caller chooses; a counter's family is named without "_total", which each of its
// samples gets. Label values are escaped (\\, \", \n); numbers are written exactly
// (integers as integers, others as the shortest text that reads back the same, "+Inf",
// "-Inf", "NaN").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// Written by one thread, read by any: each read sees one of the values it held.
class OwnedCounter {
 public:
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Written and read by any thread.
class SharedCounter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The bucket a duration of `nanoseconds` falls in, for upper bounds `bounds` in
// nanoseconds, ascending: the first bound it does not pass, or bounds.size() (+Inf).
std::size_t bucketOf(std::span<const std::uint64_t> bounds, std::uint64_t nanoseconds);

// A histogram as a scrape shows it: counts per bucket (not cumulative; the last one
// beyond every bound), the sum of the values.
struct HistogramValues {
  std::span<const double> bounds;       // upper bounds, ascending, in the unit of the sum
  std::vector<std::uint64_t> counts{};  // bounds.size() + 1
  double sum = 0;
};

enum class Format { Prometheus, OpenMetrics };

// The format an "Accept" field asks for: OpenMetrics when it names
// application/openmetrics-text with a quality above 0 and at least that of any other
// type it names, else the Prometheus text format.
Format negotiate(std::string_view accept);
// "text/plain; version=0.0.4; charset=utf-8" or
// "application/openmetrics-text; version=1.0.0; charset=utf-8".
std::string_view contentType(Format format);

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

class Exposition {
 public:
  enum class Type { Counter, Gauge, Histogram };

  explicit Exposition(Format format) : format_(format) {}

  void family(std::string_view name, Type type, std::string_view help);
  // A sample of the open family: of a counter, named name_total; of a gauge, name.
  void sample(Labels labels, double value);
  void sample(Labels labels, std::uint64_t value);
  void sample(double value) { sample({}, value); }
  void sample(std::uint64_t value) { sample({}, value); }
  // The samples of one histogram of the open family: _bucket (cumulative, le="+Inf"
  // last), _count, _sum.
  void histogram(Labels labels, const HistogramValues& values);

  // The text, ended as the format asks ("# EOF" for OpenMetrics).
  std::string finish();

 private:
  void line(std::string_view suffix, Labels labels, const Label* extra, std::string_view value);

  Format format_;
  std::string out_;
  std::string name_;
  Type type_ = Type::Gauge;
};

// What Prometheus's client libraries export about their process, from /proc/self:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds (the soft limit),
// process_start_time_seconds. Blocking (it reads files); a value that can't be read is
// left out.
void writeProcessMetrics(Exposition& out);

// Numbers as the text formats write them.
std::string formatNumber(double value);

}  // namespace metrics
