#include "platform/procfs/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>

namespace procfs {

namespace {

// Field 22 of a stat line is the start time; the state is field 3.
constexpr int kStartTimeField = 22;
constexpr int kStateField = 3;

// Every one-line file of /proc/PID read here (comm, stat, statm) fits in one page: a
// stat line has 52 numbers and a name of at most 64 bytes.
constexpr std::size_t kSmallFileLimit = 4096;

// The "Uid:" line is among the first ten of /proc/PID/status, long before the lines that
// can grow (the groups, the CPU and memory node masks).
constexpr std::size_t kStatusHeadLimit = 4096;

bool parseNumber(std::string_view text, std::uint64_t& value) {
  // The kernel writes numbers without leading zeros: "02" is no pid of its.
  if (text.size() > 1 && text.front() == '0') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads the file `name` under `dir` whole, up to `limit` bytes; false when it can't be
// opened or read (the process ended: ENOENT, ESRCH).
bool readAt(int dir, const char* name, std::size_t limit, std::string& out) {
  sys::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  sys::Result<std::string> read = sys::readWhole(fd.get(), limit);
  if (!read.ok()) return false;
  out = std::move(read.value);
  if (out.size() > limit) out.resize(limit);
  return true;
}

// Reads a file of one short line (comm, stat, statm) in one read: the kernel makes such
// a file whole at the first read, so a read that leaves room is the whole file, and the
// read that would say so costs as much as the first (a scan reads one such file of every
// process). False also when the file fills the buffer, which none of them does.
bool readLineFile(int dir, const char* name, std::string& out) {
  sys::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  out.resize(kSmallFileLimit);
  ssize_t n = sys::readSome(fd.get(), out.data(), out.size());
  if (n < 0 || static_cast<std::size_t>(n) == out.size()) return false;
  out.resize(static_cast<std::size_t>(n));
  return true;
}

std::int64_t clockNs(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Reads one process through a descriptor of its own /proc directory: should the pid be
// collected and taken again meanwhile, the files read are still those of the process
// matched, or fail.
std::optional<Process> readProcess(int root, std::string_view pidText, const NameFilter& filter,
                                   std::string& buffer) {
  std::string dirName(pidText);
  sys::UniqueFd dir(::openat(root, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || !readLineFile(dir.get(), "stat", buffer)) return std::nullopt;
  std::optional<StatFields> fields = parseStat(buffer);
  // The name is matched again: the process may have executed another program since.
  if (!fields || !filter(fields->name)) return std::nullopt;
  Process process;
  process.pid = fields->pid;
  process.name = std::string(fields->name);
  process.state = fields->state;
  process.startTicks = fields->startTicks;
  if (!readLineFile(dir.get(), "statm", buffer)) return std::nullopt;
  std::optional<std::uint64_t> resident = parseResidentPages(buffer);
  if (!resident) return std::nullopt;
  process.residentPages = *resident;
  if (!readAt(dir.get(), "cmdline", kCommandLimit, buffer)) return std::nullopt;
  process.command = splitCommand(buffer);
  // After the command line: a program may change to another user, and rewrite its
  // arguments, between the two reads, and is then that user's. (/proc/PID's owner is no
  // substitute: it is the effective uid only, and root's for a process that isn't dumpable.)
  if (!readAt(dir.get(), "status", kStatusHeadLimit, buffer)) return std::nullopt;
  std::optional<Uids> uids = parseUids(buffer);
  if (!uids) return std::nullopt;
  process.realUid = uids->real;
  process.effectiveUid = uids->effective;
  return process;
}

}  // namespace

std::optional<StatFields> parseStat(std::string_view line) {
  std::size_t open = line.find(" (");
  std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return std::nullopt;
  }
  StatFields fields;
  std::uint64_t pid = 0;
  if (!parseNumber(line.substr(0, open), pid) || pid == 0 || pid > 0x7fffffff) return std::nullopt;
  fields.pid = static_cast<pid_t>(pid);
  fields.name = line.substr(open + 2, close - open - 2);
  // After the name: " S f4 f5 ... f22 ...", one blank between fields.
  std::string_view rest = line.substr(close + 1);
  int field = kStateField;
  while (!rest.empty() && rest.front() == ' ' && field <= kStartTimeField) {
    rest.remove_prefix(1);
    std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == kStateField) {
      if (value.size() != 1) return std::nullopt;
      fields.state = value.front();
    } else if (field == kStartTimeField) {
      if (!parseNumber(value, fields.startTicks)) return std::nullopt;
      return fields;
    }
    ++field;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parseResidentPages(std::string_view statm) {
  std::size_t first = statm.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = statm.substr(first + 1);
  std::size_t end = rest.find_first_of(" \n");
  std::uint64_t pages = 0;
  if (!parseNumber(rest.substr(0, end), pages)) return std::nullopt;
  return pages;
}

std::optional<Uids> parseUids(std::string_view status) {
  std::size_t at = status.starts_with("Uid:") ? 0 : status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + (at == 0 ? 4 : 5));
  std::uint64_t ids[2] = {0, 0};
  for (std::uint64_t& id : ids) {
    if (rest.empty() || rest.front() != '\t') return std::nullopt;
    rest.remove_prefix(1);
    std::size_t end = std::min(rest.find_first_of("\t\n"), rest.size());
    // (uid_t)-1 is nobody's uid, never one the kernel shows.
    if (!parseNumber(rest.substr(0, end), id) || id > 0xfffffffe) return std::nullopt;
    rest.remove_prefix(end);
  }
  return Uids{static_cast<uid_t>(ids[0]), static_cast<uid_t>(ids[1])};
}

std::vector<std::string> splitCommand(std::string_view cmdline) {
  std::vector<std::string> arguments;
  while (!cmdline.empty()) {
    std::size_t end = cmdline.find('\0');
    arguments.emplace_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return arguments;
}

std::string_view stateName(char letter) {
  switch (letter) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk-sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing-stop";
    case 'Z':
      return "zombie";
    case 'X':
    case 'x':
      return "dead";
    case 'P':
      return "parked";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

sys::Result<std::vector<Process>> findProcesses(const std::string& root, const NameFilter& filter) {
  sys::Result<std::vector<Process>> result;
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = rootFd < 0 ? nullptr : ::fdopendir(rootFd);
  if (listing == nullptr) {
    result.error = sys::fileError("open", root, errno);
    if (rootFd >= 0) ::close(rootFd);
    return result;
  }
  std::string buffer;
  std::string path;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    std::uint64_t pid = 0;
    if (!parseNumber(name, pid)) continue;
    // The name alone first (comm, the cheapest file of a process); the rest only for
    // the few that match.
    path.assign(name).append("/comm");
    if (!readLineFile(rootFd, path.c_str(), buffer)) continue;
    if (!buffer.empty() && buffer.back() == '\n') buffer.pop_back();
    if (!filter(buffer)) continue;
    if (std::optional<Process> process = readProcess(rootFd, name, filter, buffer)) {
      result.value.push_back(std::move(*process));
    }
  }
  ::closedir(listing);
  std::sort(result.value.begin(), result.value.end(),
            [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return result;
}

Clocks clocksNow() { return Clocks{clockNs(CLOCK_REALTIME), clockNs(CLOCK_BOOTTIME)}; }

long ticksPerSecond() {
  static const long ticks = [] {
    long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? value : 100;
  }();
  return ticks;
}

StartTime startTime(const Clocks& now, std::uint64_t startTicks, long ticksPerSecond) {
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  std::uint64_t perSecond = ticksPerSecond > 0 ? static_cast<std::uint64_t>(ticksPerSecond) : 100;
  // Whole seconds and the rest apart, so that no product overflows.
  std::int64_t startNs =
      static_cast<std::int64_t>(startTicks / perSecond) * kNsPerSecond +
      static_cast<std::int64_t>((startTicks % perSecond) * kNsPerSecond / perSecond);
  std::int64_t ageNs = std::max<std::int64_t>(now.bootNs - startNs, 0);
  std::int64_t startedNs = now.realNs - ageNs;
  StartTime time;
  // Rounded down, also before 1970.
  time.unixSeconds = startedNs / kNsPerSecond - (startedNs % kNsPerSecond < 0 ? 1 : 0);
  time.ageSeconds = ageNs / kNsPerSecond;
  return time;
}

std::string utcText(std::int64_t unixSeconds) {
  using namespace std::chrono;
  sys_seconds when{seconds(unixSeconds)};
  sys_days day = floor<days>(when);
  year_month_day date(day);
  hh_mm_ss<seconds> clock(when - day);
  std::string text = "0000-00-00T00:00:00Z";
  auto digits = [&text](std::size_t at, std::size_t width, long value) {
    for (std::size_t i = width; i-- > 0; value /= 10)
      text[at + i] = static_cast<char>('0' + value % 10);
  };
  int year = std::clamp(static_cast<int>(date.year()), 0, 9999);
  digits(0, 4, year);
  digits(5, 2, static_cast<long>(static_cast<unsigned>(date.month())));
  digits(8, 2, static_cast<long>(static_cast<unsigned>(date.day())));
  digits(11, 2, clock.hours().count());
  digits(14, 2, clock.minutes().count());
  digits(17, 2, static_cast<long>(clock.seconds().count()));
  return text;
}

}  // namespace procfs
