// "/api/status": whether the companion program runs, and the processes that a stop
// would reach, read from /proc. With the query key "check" (any value, or none:
// "/api/status?check"), the reply is 503 instead of 200 when no companion runs, with the
// same JSON, so that a load balancer or a monitoring job needs no JSON parsing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/procfs/procfs.hpp"

namespace config {

inline constexpr std::string_view kHealthCheckKey = "check";

boost::asio::awaitable<void> handleStatus(http::ResponseWriter& writer,
                                          const http::Request& request);

// Whether a process of this name is one that the stop endpoint's `pkill zolveran`
// signals: the pattern is plain letters, so the match is "holds it anywhere".
bool companionName(std::string_view name);

// Whether any of the companion's processes runs: any that is not a zombie.
bool companionRunning(const std::vector<procfs::Process>& processes);

// What the reply's times and sizes are computed with.
struct StatusClock {
  procfs::Clocks now;
  long ticksPerSecond = 100;
  long pageSize = 4096;
};

// The reply's body for `processes` (ascending pid), `ours` being the pids this server
// started and hasn't collected (ascending). A command line is shown only for a process
// that runs as `user` (the server's effective uid), by both its real and its effective
// uid; for any other it is null, since arguments can hold another user's secrets.
// A program that a control endpoint launches: the command as given, and the file a
// launch would execute (process::locate), none when it would not be found.
struct ProgramLookup {
  std::string command;
  std::optional<std::string> path;
};
struct StatusPrograms {
  ProgramLookup start;    // "zolveran", on PATH
  ProgramLookup restart;  // the -app program
};
// The companion's command, and the -app program, as the launches would find them now.
StatusPrograms lookUpPrograms();

// Whether a history is kept (-history), and the text of its last failed write until a
// write works again.
struct HistoryHealth {
  bool enabled = false;
  std::optional<std::string> error;
};

// Members of the reply beyond the processes; each left out when not given.
struct StatusMore {
  const StatusPrograms* programs = nullptr;
  const HistoryHealth* history = nullptr;
};

std::string statusJson(const std::vector<procfs::Process>& processes,
                       const std::vector<pid_t>& ours, const StatusClock& clock, uid_t user,
                       const StatusMore& more = {});

}  // namespace config
