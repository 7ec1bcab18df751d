#include "config/server_options.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace config {

namespace {

// A test aid from the environment: a whole number, or 0 when unset or unreadable.
template <class Number>
Number testSetting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  std::string_view text(value);
  Number number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() ? number : 0;
}

// Well within systemd's default stop timeout (90 s), long enough for a large save on a
// slow disk. Whatever still runs then ends with the process; a save cut off leaves the
// old file whole.
constexpr std::chrono::milliseconds kStopBound{10000};

}  // namespace

http::ServerOptions serverOptions() {
  http::ServerOptions options{.loops = testSetting<std::size_t>("CONFIG_SERVER_LOOPS"),
                              .limits = {},
                              .stallReportMs = testSetting<int>("CONFIG_SERVER_STALL_REPORT_MS")};
  if (int ms = testSetting<int>("CONFIG_SERVER_BODY_TIME_MS"); ms > 0) {
    options.limits.bodyTime = std::chrono::milliseconds(ms);
  }
  return options;
}

std::chrono::milliseconds stopBound() {
  int ms = testSetting<int>("CONFIG_SERVER_STOP_TIME_MS");
  return ms > 0 ? std::chrono::milliseconds(ms) : kStopBound;
}

}  // namespace config
