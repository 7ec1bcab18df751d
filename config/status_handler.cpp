#include "config/status_handler.hpp"

#include <unistd.h>

#include <algorithm>

#include "config/control_handlers.hpp"
#include "config/history.hpp"
#include "config/settings.hpp"
#include "platform/http/coalescer.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"

namespace config {

namespace {

namespace asio = boost::asio;

struct Scan {
  std::string json;
  bool running = false;
};

sys::Result<Scan> scanNow() {
  sys::Result<Scan> reply;
  sys::Result<std::vector<procfs::Process>> found =
      procfs::findProcesses(procfs::kRoot, companionName);
  if (!found.ok()) {
    reply.error = found.error;
    return reply;
  }
  // Taken after the scan: a pid still uncollected now was uncollected while it was read,
  // so it was this server's child then.
  std::vector<pid_t> ours = process::uncollectedStarts();
  StatusClock clock{procfs::clocksNow(), procfs::ticksPerSecond(), ::sysconf(_SC_PAGESIZE)};
  StatusPrograms programs = lookUpPrograms();
  HistoryHealth health;
  if (History* kept = history()) health = {.enabled = true, .error = kept->error()};
  reply.value.json = statusJson(found.value, ours, clock, ::geteuid(),
                                {.programs = &programs, .history = &health});
  reply.value.running = companionRunning(found.value);
  return reply;
}

// Requests that arrive together share one scan. A request waits for a scan that begins
// after it arrived, never for one already under way, so that its reply shows every
// start and stop answered before it was sent; while a scan runs, the requests that
// arrive are gathered for the next. One scan at a time, on the blocking pool: a
// thousand pages polling cost one scan after another, not a thousand.
using Scans = http::Coalescer<http::NoInput, sys::Result<Scan>>;

Scans& scans() {
  // Pool threads may use it until the exit.
  static Scans* queue = new Scans(
      "scan", [](const http::NoInput&) { return scanNow(); }, http::blockingPool());
  return *queue;
}

}  // namespace

bool companionName(std::string_view name) {
  return name.find("zolveran") != std::string_view::npos;
}

bool companionRunning(const std::vector<procfs::Process>& processes) {
  return std::any_of(processes.begin(), processes.end(),
                     [](const procfs::Process& p) { return p.state != 'Z'; });
}

std::string statusJson(const std::vector<procfs::Process>& processes,
                       const std::vector<pid_t>& ours, const StatusClock& clock, uid_t user,
                       const StatusMore& more) {
  bool running = companionRunning(processes);
  std::string out;
  json::StreamWriter body(out);
  body.beginObject().key("running").boolean(running).key("processes").beginArray();
  for (const procfs::Process& p : processes) {
    procfs::StartTime start = procfs::startTime(clock.now, p.startTicks, clock.ticksPerSecond);
    body.beginObject();
    body.key("pid").integer(p.pid);
    body.key("state").string(procfs::stateName(p.state));
    body.key("started").string(procfs::utcText(start.unixSeconds));
    body.key("uptime_seconds").integer(start.ageSeconds);
    body.key("resident_bytes").integer(static_cast<std::int64_t>(p.residentPages) * clock.pageSize);
    // Only the server's user's own: a setuid program (effective uid ours) holds what
    // another user typed, and a program that became another user may have written that
    // user's data into its arguments.
    if (p.realUid == user && p.effectiveUid == user) {
      // Quotes, controls and <>& escaped, and each byte that begins no valid UTF-8
      // sequence as \ufffd, so that any command line gives valid JSON.
      body.key("command").beginArray();
      for (const std::string& argument : p.command) body.string(argument);
      body.endArray();
    } else {
      body.key("command").null();
    }
    body.key("started_by_server").boolean(std::binary_search(ours.begin(), ours.end(), p.pid));
    body.endObject();
  }
  body.endArray();
  if (more.programs != nullptr) {
    body.key("programs").beginObject();
    for (auto [name, program] : {std::pair("restart", &more.programs->restart),
                                 std::pair("start", &more.programs->start)}) {
      body.key(name).beginObject().key("command").string(program->command).key("path");
      if (program->path) {
        body.string(*program->path);
      } else {
        body.null();
      }
      body.endObject();
    }
    body.endObject();
  }
  if (more.history != nullptr) {
    body.key("history").beginObject().key("enabled").boolean(more.history->enabled).key("error");
    if (more.history->error) {
      body.string(*more.history->error);
    } else {
      body.null();
    }
    body.endObject();
  }
  body.endObject();
  return out;
}

StatusPrograms lookUpPrograms() {
  return {.start = {.command = kCompanionName, .path = process::locate(kCompanionName)},
          .restart = {.command = originalApp, .path = process::locate(originalApp)}};
}

boost::asio::awaitable<void> handleStatus(http::ResponseWriter& writer,
                                          const http::Request& request) {
  Scans::Answer reply = co_await scans().join(asio::use_awaitable);
  if (!reply->ok()) {
    co_await http::writeError(writer, 500, reply->error.text());
    co_return;
  }
  // A health check for scripts and load balancers: the status code tells what the JSON
  // says.
  if (http::findQueryValue(request.rawQuery, kHealthCheckKey) && !reply->value.running) {
    writer.setStatus(503);
  }
  writer.header().set("Content-Type", "application/json");
  // Polled for a live view: a stored copy would show a state that has passed.
  writer.header().set("Cache-Control", "no-store");
  co_await writer.writeLast(reply->value.json);
}

}  // namespace config
