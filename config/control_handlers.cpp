#include "config/control_handlers.hpp"

#include <string>
#include <utility>
#include <vector>

#include "config/activity.hpp"
#include "config/requester.hpp"
#include "config/settings.hpp"
#include "config/times.hpp"
#include "platform/process/process.hpp"

namespace config {

namespace {

// The utility that stops the companion by its name.
constexpr const char* kStopUtility = "pkill";

// Puts the action, answered with `failure` (none: 200), into the activity record.
void record(const char* what, const http::Request& request, const std::string* failure) {
  Requester who = requesterOf(request);
  recordAction({.action = what,
                .status = failure != nullptr ? 500 : 200,
                .error = failure != nullptr ? std::optional<std::string>(*failure) : std::nullopt,
                .user = std::move(who.user),
                .client = std::move(who.client),
                .unixMs = unixMillisecondsNow()});
}

}  // namespace

boost::asio::awaitable<void> start(http::ResponseWriter& writer, const http::Request& request) {
  std::string name = kCompanionName;
  std::vector<std::string> args;
  sys::Error failed = co_await process::start(sys::handOver(name), sys::handOver(args));
  if (failed) {
    std::string message = "Failed to start zolveran: " + failed.text();
    record("start", request, &message);
    co_await http::writeError(writer, 500, message);
    co_return;
  }
  record("start", request, nullptr);
}

boost::asio::awaitable<void> stop(http::ResponseWriter& writer, const http::Request& request) {
  std::string name = kStopUtility;
  std::vector<std::string> args{kCompanionName};
  sys::Error failed = co_await process::run(sys::handOver(name), sys::handOver(args));
  if (failed) {
    std::string message = "Failed to stop zolveran: " + failed.text();
    record("stop", request, &message);
    co_await http::writeError(writer, 500, message);
    co_return;
  }
  record("stop", request, nullptr);
}

boost::asio::awaitable<void> handleRestart(http::ResponseWriter& writer,
                                           const http::Request& request) {
  // Nothing is stopped first: a running companion keeps running beside the new one.
  std::string name = originalApp;
  std::vector<std::string> args;
  sys::Error failed = co_await process::start(sys::handOver(name), sys::handOver(args));
  if (failed) {
    std::string message = "Failed to restart the application";
    record("restart", request, &message);
    co_await http::writeError(writer, 500, message);
    co_return;
  }
  record("restart", request, nullptr);
  // The type is left to sniffing, which gives text/plain; a failed write changes nothing.
  co_await writer.write("Application restarted");
}

}  // namespace config
