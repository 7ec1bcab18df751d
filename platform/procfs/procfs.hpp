// Processes as /proc shows them: finding them by name, and reading their state, start
// time, resident memory, command line and the user they run as.
//
// Lists what /proc itself lists, the thread-group leaders (a thread's own name never
// counts), kernel threads and uncollected (zombie) processes included, as
// `pkill NAME` and `pgrep NAME` see them. A process that ends or is replaced while it
// is being read is left out, never reported as a failure; so is one whose files this
// process may not read. The root directory is a parameter, so that tests can lay out a
// tree of their own. Nothing here keeps state; every function is safe on any thread,
// and none runs a program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/sys.hpp"

namespace procfs {

// The kernel's /proc.
inline constexpr const char* kRoot = "/proc";

// A command line longer than this is cut here (the arguments of one process can take
// megabytes, and a status reply is sent again and again); what is cut is the end.
inline constexpr std::size_t kCommandLimit = 64 * 1024;

struct Process {
  pid_t pid = 0;
  std::string name;                  // the process name (comm), as matched
  char state = '?';                  // the state letter of /proc/PID/stat
  std::uint64_t startTicks = 0;      // start, in clock ticks after boot
  std::uint64_t residentPages = 0;   // 0 for a zombie
  std::vector<std::string> command;  // /proc/PID/cmdline split at NUL; empty for a zombie
  // The real and effective uids of /proc/PID/status, read after the command line: a
  // process that became another user's between the two reads shows as that user's.
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
};

// What a /proc/PID/stat line gives. The name is between the first "(" and the last ")"
// and may itself hold blanks and parentheses.
struct StatFields {
  pid_t pid = 0;
  std::string_view name;
  char state = '?';
  std::uint64_t startTicks = 0;  // field 22
};
std::optional<StatFields> parseStat(std::string_view line);

// The resident page count, the second field of /proc/PID/statm.
std::optional<std::uint64_t> parseResidentPages(std::string_view statm);

// The real and effective uids, the first two numbers of the "Uid:" line of
// /proc/PID/status ("Uid:\t1000\t1000\t1000\t1000\n", tab-separated).
struct Uids {
  uid_t real = 0;
  uid_t effective = 0;
};
std::optional<Uids> parseUids(std::string_view status);

// /proc/PID/cmdline split at NUL: the kernel ends every argument with one, a program
// that rewrote its arguments may leave the last unterminated; "" gives no argument.
std::vector<std::string> splitCommand(std::string_view cmdline);

// The state letter spelt out: R running, S sleeping, D disk-sleep, T stopped,
// t tracing-stop, Z zombie, X (and x, of older kernels) dead, P parked, I idle; any
// other letter is "unknown".
std::string_view stateName(char letter);

using NameFilter = std::function<bool(std::string_view name)>;

// Every process under `root` whose name passes `filter`, in ascending pid order.
// Fails only when `root` itself can't be listed: "open /proc: DESCRIPTION".
sys::Result<std::vector<Process>> findProcesses(const std::string& root, const NameFilter& filter);

// The two clocks a start time is converted with, read at one moment.
struct Clocks {
  std::int64_t realNs = 0;  // CLOCK_REALTIME
  std::int64_t bootNs = 0;  // CLOCK_BOOTTIME, the clock /proc's start times count on
};
Clocks clocksNow();

// The clock ticks per second of /proc's times (sysconf(_SC_CLK_TCK), 100 on Linux).
long ticksPerSecond();

struct StartTime {
  std::int64_t unixSeconds = 0;  // whole seconds, rounded down
  std::int64_t ageSeconds = 0;   // whole seconds since the start, never negative
};
StartTime startTime(const Clocks& now, std::uint64_t startTicks, long ticksPerSecond);

// RFC 3339 in UTC with whole seconds, "2026-12-21T11:30:05Z" (years 0 to 9999).
std::string utcText(std::int64_t unixSeconds);

}  // namespace procfs
