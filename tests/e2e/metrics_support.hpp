// Scraping /metrics in tests: the samples of a scrape by their series, exactly as
// written ("name{label=\"value\",...}").
#pragma once

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/raw_client.hpp"

namespace metrics_support {

using Samples = std::map<std::string, double>;

inline Samples parseSamples(std::string_view text) {
  Samples samples;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    std::size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view number = line.substr(blank + 1);
    double value = 0;
    if (number == "+Inf") {
      value = std::numeric_limits<double>::infinity();
    } else {
      std::from_chars(number.data(), number.data() + number.size(), value);
    }
    samples[std::string(line.substr(0, blank))] = value;
  }
  return samples;
}

inline std::optional<testing_support::Response> scrape(std::uint16_t port,
                                                       const std::string& extra = "") {
  testing_support::RawClient client(port);
  client.send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n");
  return client.readResponse();
}

}  // namespace metrics_support
