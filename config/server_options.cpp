#include "config/server_options.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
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

// What one event loop holds for good, as counted on a running server: its reactor (an
// epoll, an eventfd to wake it and a timerfd), made before the first accept, and the
// socket pair that curl makes for the probe's multi handle of the loop, made for every
// loop at the first ping.
constexpr std::size_t kReactorDescriptors = 3;
constexpr std::size_t kProbeDescriptors = 2;
constexpr std::size_t kDescriptorsPerLoop = kReactorDescriptors + kProbeDescriptors;
// Opened by the server after the loops are chosen.
constexpr std::size_t kListenerDescriptors = 1;
// Open descriptors are counted below this number only, so that the count stays quick
// under limits of a million; under such limits the loops fit anyway.
constexpr int kCountedDescriptors = 4096;
// Kept from connections for what requests open: the 32 files kept open, 16 pidfds and
// three /dev/null descriptors of a launch, the 128 probes in flight, and a few files
// read or saved at once.
constexpr std::size_t kFullReserve = 192;

DescriptorRoom descriptorRoom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return {.limit = std::numeric_limits<std::size_t>::max(), .open = 0};
  }
  DescriptorRoom room{.limit = static_cast<std::size_t>(limit.rlim_cur), .open = 0};
  int counted = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kCountedDescriptors));
  for (int fd = 0; fd < counted; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++room.open;
  }
  return room;
}

}  // namespace

std::size_t loopsWithin(std::size_t wanted, DescriptorRoom room) {
  std::size_t free = room.limit > room.open ? room.limit - room.open : 0;
  free = free > kListenerDescriptors ? free - kListenerDescriptors : 0;
  std::size_t fitting = free / 2 / kDescriptorsPerLoop;
  return std::max<std::size_t>(1, std::min(wanted, fitting));
}

std::size_t descriptorReserve(std::size_t loops, DescriptorRoom room) {
  std::size_t taken = room.open + kListenerDescriptors + loops * kDescriptorsPerLoop;
  std::size_t left = room.limit > taken ? room.limit - taken : 0;
  return std::min(kFullReserve, left / 4);
}

http::ServerOptions serverOptions() {
  std::size_t wanted = testSetting<std::size_t>("CONFIG_SERVER_LOOPS");
  if (wanted == 0) wanted = http::usableCpus();
  DescriptorRoom room = descriptorRoom();
  std::size_t loops = loopsWithin(wanted, room);
  http::ServerOptions options{.loops = loops,
                              .limits = {},
                              .stallReportMs = testSetting<int>("CONFIG_SERVER_STALL_REPORT_MS"),
                              .descriptorReserve = descriptorReserve(loops, room)};
  if (int ms = testSetting<int>("CONFIG_SERVER_BODY_TIME_MS"); ms > 0) {
    options.limits.bodyTime = std::chrono::milliseconds(ms);
  }
  if (int ms = testSetting<int>("CONFIG_SERVER_BODY_RATE_AFTER_MS"); ms > 0) {
    options.limits.bodyRateAfter = std::chrono::milliseconds(ms);
  }
  if (int ms = testSetting<int>("CONFIG_SERVER_BODY_RATE_WINDOW_MS"); ms > 0) {
    options.limits.bodyRateWindow = std::chrono::milliseconds(ms);
  }
  if (auto bytes = testSetting<std::uint64_t>("CONFIG_SERVER_BODY_RATE_BYTES"); bytes > 0) {
    options.limits.bodyRateBytes = bytes;
  }
  if (auto bytes = testSetting<std::size_t>("CONFIG_SERVER_HEAD_BUDGET"); bytes > 0) {
    options.limits.headBudget = bytes;
  }
  return options;
}

std::chrono::milliseconds stopBound() {
  int ms = testSetting<int>("CONFIG_SERVER_STOP_TIME_MS");
  return ms > 0 ? std::chrono::milliseconds(ms) : kStopBound;
}

}  // namespace config
