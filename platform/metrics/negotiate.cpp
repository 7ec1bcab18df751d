/*
 * Chooses between the OpenMetrics and Prometheus text formats from an Accept header, and gives the
 * content type for each. negotiate cuts the header at commas, lets quality weigh each range, and
 * keeps the best weight for OpenMetrics and the best for other named types. An empty header, or
 * one that never names OpenMetrics with a positive weight, yields Prometheus.
 */
#include <algorithm>
#include <charconv>

#include "platform/metrics/metrics.hpp"
#include "platform/text/text.hpp"

namespace metrics {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q parameter of one media range; 1 when absent, 0 when malformed.
double quality(std::string_view parameters) {
  while (!parameters.empty()) {
    std::size_t end = parameters.find(';');
    std::string_view parameter = trim(parameters.substr(0, end));
    // Without a further separator the rest must become empty: npos + 1 wraps to 0, so substr would
    // return the same text forever.
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
        parameter[1] == '=') {
      std::string_view number = parameter.substr(2);
      double q = 0;
      auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), q);
      // Trailing characters count as malformed too, so "q=0.5x" gives 0 and not 0.5.
      if (ec != std::errc() || at != number.data() + number.size() || q < 0 || q > 1) return 0;
      return q;
    }
  }
  return 1;
}

}  // namespace

Format negotiate(std::string_view accept) {
  double openMetrics = 0;
  double other = 0;
  while (!accept.empty()) {
    std::size_t end = accept.find(',');
    std::string_view range = accept.substr(0, end);
    accept = end == std::string_view::npos ? std::string_view() : accept.substr(end + 1);
    std::size_t semicolon = range.find(';');
    std::string type = text::lowerAscii(trim(range.substr(0, semicolon)));
    double q = quality(semicolon == std::string_view::npos ? std::string_view()
                                                           : range.substr(semicolon + 1));
    if (type == "application/openmetrics-text") {
      openMetrics = std::max(openMetrics, q);
    } else if (!type.empty() && type != "*/*") {
      other = std::max(other, q);
    }
  }
  // A tie goes to OpenMetrics: weights 0.5 and 0.5 select it, 0.5 against 0.8 does not.
  return openMetrics > 0 && openMetrics >= other ? Format::OpenMetrics : Format::Prometheus;
}

std::string_view contentType(Format format) {
  return format == Format::OpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

}  // namespace metrics
