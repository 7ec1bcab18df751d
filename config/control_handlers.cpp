#include "config/control_handlers.hpp"

#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "platform/process/process.hpp"

namespace config {

namespace {

// The utility that stops the companion by its name.
constexpr const char* kStopUtility = "pkill";

}  // namespace

boost::asio::awaitable<void> start(http::ResponseWriter& writer, const http::Request&) {
  std::string name = kCompanionName;
  std::vector<std::string> args;
  sys::Error failed = co_await process::start(sys::handOver(name), sys::handOver(args));
  if (failed) {
    std::string message = "Failed to start zolveran: " + failed.text();
    co_await http::writeError(writer, 500, message);
  }
}

boost::asio::awaitable<void> stop(http::ResponseWriter& writer, const http::Request&) {
  std::string name = kStopUtility;
  std::vector<std::string> args{kCompanionName};
  sys::Error failed = co_await process::run(sys::handOver(name), sys::handOver(args));
  if (failed) {
    std::string message = "Failed to stop zolveran: " + failed.text();
    co_await http::writeError(writer, 500, message);
  }
}

boost::asio::awaitable<void> handleRestart(http::ResponseWriter& writer, const http::Request&) {
  // Nothing is stopped first: a running companion keeps running beside the new one.
  std::string name = originalApp;
  std::vector<std::string> args;
  sys::Error failed = co_await process::start(sys::handOver(name), sys::handOver(args));
  if (failed) {
    co_await http::writeError(writer, 500, "Failed to restart the application");
    co_return;
  }
  // The type is left to sniffing, which gives text/plain; a failed write changes nothing.
  co_await writer.write("Application restarted");
}

}  // namespace config
