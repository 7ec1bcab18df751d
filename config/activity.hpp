// The record of what clients asked the server to do: the last 1,000 saves, restores,
// starts, stops and restarts, each with its outcome (the status answered and the error
// text), who asked and from where, and when. With a history directory it is kept there
// (DIR/activity, a line of JSON per action, appended off the loops and cut back to the
// newest 1,000 now and then) and read again at start-up; without one it lives in memory
// only. Handlers add to it instead of writing log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace config {

struct Action {
  std::string action;  // "save", "restore", "start", "stop", "restart"
  int status = 200;
  std::optional<std::string> error{};  // the failure's text
  std::optional<std::string> user{};
  std::string client{};  // "" when unknown
  std::int64_t unixMs = 0;
};

inline constexpr std::size_t kActivityKept = 1000;

// Reads what `directory` holds ("" : nothing kept on disk). At start-up, before serving.
void openActivity(const std::string& directory);

// Adds an action; never blocks on file I/O (the file is written on the blocking pool).
void recordAction(Action action);

// The newest first, as GET /api/activity sends it.
std::string activityJson();

}  // namespace config
