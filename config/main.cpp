// config-server: keeps the companion program's configuration and serves its front end.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/config_handler.hpp"
#include "config/control_handlers.hpp"
#include "config/ping_handler.hpp"
#include "config/settings.hpp"
#include "config/static_handler.hpp"
#include "config/stop_signals.hpp"
#include "config/version.hpp"
#include "platform/flags/flags.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "platform/sys/sys.hpp"

namespace {

// Nothing is left to report a failing standard error on.
void writeStderr(const std::string& text) { (void)sys::writeAll(STDERR_FILENO, text); }

// A test aid from the environment: a whole number, or 0 when unset or unreadable.
template <class Number>
Number testSetting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  std::string_view text(value);
  Number number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() ? number : 0;
}

// Test aids: CONFIG_SERVER_STALL_REPORT_MS reports event loops that run late (a blocking
// call on a loop), CONFIG_SERVER_LOOPS sets the number of loops instead of one per CPU,
// CONFIG_SERVER_BODY_TIME_MS shortens the wait for request body bytes, so that tests of
// a client that stops mid-body needn't wait out the real limit.
http::ServerOptions serverOptions() {
  http::ServerOptions options{.loops = testSetting<std::size_t>("CONFIG_SERVER_LOOPS"),
                              .limits = {},
                              .stallReportMs = testSetting<int>("CONFIG_SERVER_STALL_REPORT_MS")};
  if (int ms = testSetting<int>("CONFIG_SERVER_BODY_TIME_MS"); ms > 0) {
    options.limits.bodyTime = std::chrono::milliseconds(ms);
  }
  return options;
}

// How long a graceful stop waits for the requests in flight: well within systemd's
// default stop timeout (90 s), long enough for a large save on a slow disk. Whatever
// still runs then ends with the process; a save cut off leaves the old file whole.
constexpr std::chrono::milliseconds kStopBound{10000};

// Test aid: CONFIG_SERVER_STOP_TIME_MS shortens the bound, so that a test of a client
// that never finishes needn't wait out the real one.
std::chrono::milliseconds stopBound() {
  int ms = testSetting<int>("CONFIG_SERVER_STOP_TIME_MS");
  return ms > 0 ? std::chrono::milliseconds(ms) : kStopBound;
}

}  // namespace

int main(int argc, char** argv) {
  process::recordStartupSignalState();
  process::raiseOpenFileLimit();
  // The service manager's socket is for this process: the companion must not report
  // readiness or a stop in the server's name.
  process::withholdVariable("NOTIFY_SOCKET");
  flags::FlagSet options(argc > 0 ? argv[0] : "config-server");
  options.addString("config", &config::configPath, "config.json", "path to config file");
  options.addString("addr", &config::serverAddr, ":45524", "address for config server");
  options.addString("app", &config::originalApp, "./zolveran", "path to the original app");
  bool printVersion = false;
  options.addBool("version", &printVersion, false, "print the version and exit");
  options.addString("web-root", &config::webRoot, "web", "directory of the front end's files");
  flags::ParseResult parsed =
      options.parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (parsed.outcome == flags::ParseStatus::Help) {
    writeStderr(options.usage());
    return 0;
  }
  if (parsed.outcome == flags::ParseStatus::Error) {
    writeStderr(parsed.message + "\n" + options.usage());
    return 2;
  }
  if (printVersion) {
    if (sys::writeAll(STDOUT_FILENO, config::versionText())) return 1;
    return 0;
  }
  // An empty root would put the request path straight after "", at the file system's
  // root; it stands for the working directory instead.
  if (config::webRoot.empty()) config::webRoot = ".";
  // A client that goes away mid-reply must be an error value, not the end of the process.
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
  // So must a save past the file size limit (RLIMIT_FSIZE): the write fails with EFBIG,
  // which the save reports and cleans up after. Started programs get both signals back
  // at their default action.
  (void)std::signal(SIGXFSZ, SIG_IGN);

  http::Router router;
  router.handle("/api/config", config::handleConfig);
  router.handle("/api/restart", config::handleRestart);
  router.handle("/api/start", config::start);
  router.handle("/api/stop", config::stop);
  router.handle("/_ping", config::handlePing);
  router.handle("/", config::serveStatic);

  logging::logLine("Config server starting on " + config::serverAddr);
  auto server = http::Server::listen(
      config::serverAddr,
      [&router](http::ResponseWriter& w, const http::Request& r) { return router.serve(w, r); },
      serverOptions());
  if (!server.ok()) {
    logging::logLine(server.error.text());
    return 1;
  }
  // Serving goes on: the API needs no files, and the directory may appear later.
  if (sys::Error missing = config::checkWebRoot()) {
    logging::logLine("warning: " + missing.text() + "; only the API is served");
  }
  // What a save killed mid-way left beside the configuration.
  for (const std::string& removed : config::removeStaleTempFiles(config::configPath)) {
    logging::logLine("removed stale temporary file " + removed);
  }
  std::atomic<int> stopSignal{0};
  http::Server& running = *server.value;
  auto signals = config::StopSignals::watch([&stopSignal, &running](int signal) {
    stopSignal = signal;
    logging::logLine("Config server stopping on signal " + config::signalName(signal));
    process::notifyServiceManager("STOPPING=1");
    running.drain(stopBound());
  });
  // Connections that arrive from here on wait in the listener's queue until the loops run.
  process::notifyServiceManager("READY=1");
  sys::Error failure = running.serve();
  // The requests in flight have been answered, or the bound has passed. Nothing is
  // flushed or destroyed on the way out, for the reason below.
  if (int signal = stopSignal.load()) config::endBySignal(signal);
  logging::logLine(failure.text());
  // The loop threads, the blocking pool and the probe client may still be running: an
  // exit that ran static destructors and atexit handlers would free what they use.
  // The log line is already out, written straight to the descriptor.
  std::_Exit(1);
}
