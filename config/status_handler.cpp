#include "config/status_handler.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/http/coalescer.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"

namespace config {

namespace {

namespace asio = boost::asio;

void appendNumber(std::string& out, std::int64_t number) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, end);
}

// Through the project's writer: quotes, controls and <>& escaped, and each byte that
// begins no valid UTF-8 sequence as \ufffd, so that any command line gives valid JSON.
void appendString(std::string& out, std::string_view text) {
  (void)json::writeCompact(json::Value(text), out);  // only numbers can fail
}

sys::Result<std::string> scanNow() {
  sys::Result<std::string> reply;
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
  reply.value = statusJson(found.value, ours, clock);
  return reply;
}

// Requests that arrive together share one scan. A request waits for a scan that begins
// after it arrived, never for one already under way, so that its reply shows every
// start and stop answered before it was sent; while a scan runs, the requests that
// arrive are gathered for the next. One scan at a time, on the blocking pool: a
// thousand pages polling cost one scan after another, not a thousand.
using Scans = http::Coalescer<http::NoInput, sys::Result<std::string>>;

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

std::string statusJson(const std::vector<procfs::Process>& processes,
                       const std::vector<pid_t>& ours, const StatusClock& clock) {
  bool running = std::any_of(processes.begin(), processes.end(),
                             [](const procfs::Process& p) { return p.state != 'Z'; });
  std::string out =
      running ? "{\"running\":true,\"processes\":[" : "{\"running\":false,\"processes\":[";
  bool first = true;
  for (const procfs::Process& p : processes) {
    if (!first) out += ',';
    first = false;
    procfs::StartTime start = procfs::startTime(clock.now, p.startTicks, clock.ticksPerSecond);
    out += "{\"pid\":";
    appendNumber(out, p.pid);
    out += ",\"state\":\"";
    out += procfs::stateName(p.state);
    out += "\",\"started\":\"";
    out += procfs::utcText(start.unixSeconds);
    out += "\",\"uptime_seconds\":";
    appendNumber(out, start.ageSeconds);
    out += ",\"resident_bytes\":";
    appendNumber(out, static_cast<std::int64_t>(p.residentPages) * clock.pageSize);
    out += ",\"command\":[";
    for (std::size_t i = 0; i < p.command.size(); ++i) {
      if (i > 0) out += ',';
      appendString(out, p.command[i]);
    }
    out += "],\"started_by_server\":";
    out += std::binary_search(ours.begin(), ours.end(), p.pid) ? "true}" : "false}";
  }
  out += "]}";
  return out;
}

boost::asio::awaitable<void> handleStatus(http::ResponseWriter& writer,
                                          const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    co_await http::writeError(writer, 405, "Method not allowed");
    co_return;
  }
  Scans::Answer reply = co_await scans().join(asio::use_awaitable);
  if (!reply->ok()) {
    co_await http::writeError(writer, 500, reply->error.text());
    co_return;
  }
  writer.header().set("Content-Type", "application/json");
  // Polled for a live view: a stored copy would show a state that has passed.
  writer.header().set("Cache-Control", "no-store");
  co_await writer.writeLast(reply->value);
}

}  // namespace config
