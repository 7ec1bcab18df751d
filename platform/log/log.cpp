#include "platform/log/log.hpp"

#include <unistd.h>

#include <charconv>
#include <mutex>

#include "platform/sys/sys.hpp"

namespace logging {
namespace {

// Serialises writers so that each line reaches the stream whole, even when a short
// write needs a second call.
std::mutex writeMutex;

void appendPadded(std::string& out, int value, int width) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  if (ec != std::errc()) return;
  for (int length = static_cast<int>(end - digits); length < width; ++length) out += '0';
  out.append(digits, end);
}

}  // namespace

std::string formatLine(std::time_t when, std::string_view text) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) local = std::tm{};  // out-of-range time

  std::string line;
  line.reserve(text.size() + 21);
  appendPadded(line, local.tm_year + 1900, 4);
  line += '/';
  appendPadded(line, local.tm_mon + 1, 2);
  line += '/';
  appendPadded(line, local.tm_mday, 2);
  line += ' ';
  appendPadded(line, local.tm_hour, 2);
  line += ':';
  appendPadded(line, local.tm_min, 2);
  line += ':';
  appendPadded(line, local.tm_sec, 2);
  line += ' ';
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view text) {
  const std::string line = formatLine(std::time(nullptr), text);
  std::lock_guard<std::mutex> lock(writeMutex);
  // A failing standard error leaves nowhere to report it.
  (void)sys::writeAll(STDERR_FILENO, line);
}

}  // namespace logging
