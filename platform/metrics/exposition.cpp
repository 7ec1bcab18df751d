/*
 * Builds the text of a metrics scrape in one growing string. family() records the name and type
 * that the samples after it use, so it has to come first, and finish() comes last because it moves
 * the text out. Samples and histograms alike are written through line().
 */
#include <charconv>
#include <cmath>

#include "platform/metrics/metrics.hpp"

namespace metrics {
namespace {

// Backslashes are doubled so that a literal backslash and "n" can't read as an escaped line feed.
// Quotes are escaped only for label values, which stand between quotes.
void appendEscaped(std::string& out, std::string_view value, bool quote) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string integerText(std::uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, end);
}

}  // namespace

std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Plain decimals where they stay short ("0.0005", not "5e-04"), so that a bucket's
  // bound reads as people write it.
  double magnitude = std::fabs(value);
  // Zero is named apart because it lies below the lower limit. 1e15 is past the upper one and
  // comes out as "1e+15".
  bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15);
  char digits[64];
  auto [end, ec] =
      plain ? std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed)
            : std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, end);
}

// Bounds are inclusive: with {1000, 5000}, 1000 gives 0, 1001 gives 1 and 5001 gives 2.
std::size_t bucketOf(std::span<const std::uint64_t> bounds, std::uint64_t nanoseconds) {
  std::size_t i = 0;
  while (i < bounds.size() && nanoseconds > bounds[i]) ++i;
  return i;
}

void Exposition::family(std::string_view name, Type type, std::string_view help) {
  name_ = name;
  type_ = type;
  // The Prometheus format names a counter's family as its samples; OpenMetrics without
  // the suffix.
  std::string shown(name);
  if (type == Type::Counter && format_ == Format::Prometheus) shown += "_total";
  out_ += "# HELP ";
  out_ += shown;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += shown;
  out_ += type == Type::Counter ? " counter\n" : type == Type::Gauge ? " gauge\n" : " histogram\n";
}

void Exposition::line(std::string_view suffix, Labels labels, const Label* extra,
                      std::string_view value) {
  out_ += name_;
  out_ += suffix;
  if (labels.size() > 0 || extra != nullptr) {
    out_ += '{';
    bool first = true;
    auto put = [&](const Label& label) {
      if (!first) out_ += ',';
      first = false;
      out_ += label.first;
      out_ += "=\"";
      appendEscaped(out_, label.second, true);
      out_ += '"';
    };
    for (const Label& label : labels) put(label);
    if (extra != nullptr) put(*extra);
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void Exposition::sample(Labels labels, double value) {
  line(type_ == Type::Counter ? "_total" : "", labels, nullptr, formatNumber(value));
}

void Exposition::sample(Labels labels, std::uint64_t value) {
  line(type_ == Type::Counter ? "_total" : "", labels, nullptr, integerText(value));
}

// Turns counts per bucket into running totals: counts {3, 2, 1} under two bounds give 3, 5 and 6,
// and _count is 6 as well. Missing counts are taken as 0.
void Exposition::histogram(Labels labels, const HistogramValues& values) {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= values.bounds.size(); ++i) {
    cumulative += i < values.counts.size() ? values.counts[i] : 0;
    std::string bound = i < values.bounds.size() ? formatNumber(values.bounds[i]) : "+Inf";
    // The label only views the text, so bound has to live until line() returns.
    Label le{"le", bound};
    line("_bucket", labels, &le, integerText(cumulative));
  }
  line("_count", labels, nullptr, integerText(cumulative));
  line("_sum", labels, nullptr, formatNumber(values.sum));
}

std::string Exposition::finish() {
  if (format_ == Format::OpenMetrics) out_ += "# EOF\n";
  return std::move(out_);
}

}  // namespace metrics
