/*
 * Writes CPU time, memory, descriptor and start time metrics of the running process to an
 * Exposition. Most values come from one read of /proc/self/stat, split into views and parsed by
 * field number; the descriptor count and limit come from /proc/self/fd and getrlimit. A value that
 * can't be obtained leaves out its whole family, and the others are still written.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/metrics/metrics.hpp"
#include "platform/procfs/procfs.hpp"
#include "platform/sys/sys.hpp"

namespace metrics {
namespace {

// The fields of /proc/self/stat after the name's closing parenthesis, split at blanks:
// field 3 (the state) is the first.
std::vector<std::string_view> fieldsAfterName(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last parenthesis is the one to find, since the name may itself hold blanks and
  // parentheses: "7 (a) b) S 1" gives "S" and "1".
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return fields;
}

// Takes the field's number in the whole stat line, counted from 1, so field 14 is at index 11.
// Gives nullopt when the line is too short or the field isn't entirely an unsigned number.
std::optional<std::uint64_t> number(const std::vector<std::string_view>& fields,
                                    std::size_t field) {
  std::size_t index = field - 3;
  if (index >= fields.size()) return std::nullopt;
  std::uint64_t value = 0;
  std::string_view text = fields[index];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own descriptor is not the process's
}

// A small file of /proc whole; "" when it can't be read.
std::string readSmallFile(const char* path) {
  sys::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buffer[4096];
  // Reads until end of file, as files of /proc don't report their length beforehand. An error
  // midway ends the loop and keeps what was read so far.
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

void writeProcessMetrics(Exposition& out) {
  using Type = Exposition::Type;
  std::string stat = readSmallFile("/proc/self/stat");
  // The fields are views into stat, which must stay alive and unchanged until the last of them is
  // parsed.
  std::vector<std::string_view> fields = fieldsAfterName(stat);
  double ticks = static_cast<double>(procfs::ticksPerSecond());
  auto user = number(fields, 14);
  auto system = number(fields, 15);
  if (user && system) {
    out.family("process_cpu_seconds", Type::Counter,
               "Total user and system CPU time spent in seconds.");
    // Both times are in clock ticks: 250 and 50 at 100 ticks per second give 3 seconds.
    out.sample(static_cast<double>(*user + *system) / ticks);
  }
  if (auto pages = number(fields, 24)) {
    out.family("process_resident_memory_bytes", Type::Gauge, "Resident memory size in bytes.");
    // Field 24 counts pages, unlike field 23 below, which is already in bytes.
    out.sample(*pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  }
  if (auto bytes = number(fields, 23)) {
    out.family("process_virtual_memory_bytes", Type::Gauge, "Virtual memory size in bytes.");
    out.sample(*bytes);
  }
  if (auto open = openDescriptors()) {
    out.family("process_open_fds", Type::Gauge, "Number of open file descriptors.");
    out.sample(*open);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.family("process_max_fds", Type::Gauge, "Maximum number of open file descriptors.");
    // The soft limit, the one at which opening another descriptor fails.
    out.sample(static_cast<std::uint64_t>(limit.rlim_cur));
  }
  if (auto started = number(fields, 22)) {
    procfs::Clocks now = procfs::clocksNow();
    // Field 22 is in ticks since boot, so the age is taken on the boot clock and then subtracted
    // from the wall clock. Started at tick 25000 with 100 per second, and now 1000 seconds after
    // boot, the process is 750 seconds old.
    double age = static_cast<double>(now.bootNs) / 1e9 - static_cast<double>(*started) / ticks;
    out.family("process_start_time_seconds", Type::Gauge,
               "Start time of the process since unix epoch in seconds.");
    out.sample(static_cast<double>(now.realNs) / 1e9 - age);
  }
}

}  // namespace metrics
