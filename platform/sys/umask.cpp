#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/sys/sys.hpp"

namespace sys {

namespace {

// The "Umask:" field of /proc/self/status; nullopt without /proc.
std::optional<mode_t> umaskFromProc() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Result<std::string> status = readWhole(fd.get());
  constexpr std::string_view kField = "\nUmask:\t";
  const std::string& text = status.value;
  std::size_t at = text.find(kField);
  if (!status.ok() || at == std::string::npos) return std::nullopt;
  const char* digits = text.data() + at + kField.size();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits, text.data() + text.size(), value, 8);
  if (ec != std::errc() || end == digits) return std::nullopt;
  return static_cast<mode_t>(value & 0777);
}

}  // namespace

// Read from /proc on every call: umask() can only be read by setting it, which races
// with files that other threads create meanwhile. Only without /proc is it read that
// way, once.
mode_t currentUmask() {
  if (std::optional<mode_t> mask = umaskFromProc()) return *mask;
  static std::once_flag once;
  static mode_t fallback = 0;
  std::call_once(once, [] {
    fallback = ::umask(0);
    ::umask(fallback);
  });
  return fallback;
}

}  // namespace sys
