// config-server: keeps the companion program's configuration and serves its front end.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "config/access_recorder.hpp"
#include "config/activity.hpp"
#include "config/command_line.hpp"
#include "config/config.hpp"
#include "config/config_handler.hpp"
#include "config/control_handlers.hpp"
#include "config/fleet.hpp"
#include "config/fleet_handler.hpp"
#include "config/front_door.hpp"
#include "config/history.hpp"
#include "config/history_handler.hpp"
#include "config/metrics.hpp"
#include "config/metrics_handler.hpp"
#include "config/ping_handler.hpp"
#include "config/request_origin.hpp"
#include "config/requester.hpp"
#include "config/server_options.hpp"
#include "config/settings.hpp"
#include "config/sign_in.hpp"
#include "config/static_handler.hpp"
#include "config/status_handler.hpp"
#include "config/stop_signals.hpp"
#include "config/version.hpp"
#include "platform/http/http.hpp"
#include "platform/log/access_log.hpp"
#include "platform/log/log.hpp"
#include "platform/probe/probe.hpp"
#include "platform/process/process.hpp"
#include "platform/sys/sys.hpp"

int main(int argc, char** argv) {
  process::recordStartupSignalState();
  process::raiseOpenFileLimit();
  // The service manager's socket is for this process: the companion must not report
  // readiness or a stop in the server's name.
  process::withholdVariable("NOTIFY_SOCKET");
  config::CommandLine line = config::parseCommandLine(argc, argv);
  if (line.exitStatus) return *line.exitStatus;
  // A client that goes away mid-reply must be an error value, not the end of the process.
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
  // So must a save past the file size limit (RLIMIT_FSIZE): the write fails with EFBIG,
  // which the save reports and cleans up after. Started programs get both signals back
  // at their default action.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  // Before any other thread exists, so that every thread leaves the stop signals to the
  // watcher. A signal that comes before the server is in place ends the process at once:
  // there is nothing to finish yet.
  std::atomic<int> stopSignal{0};
  std::atomic<http::Server*> serving{nullptr};
  std::atomic<logging::AccessLog*> accessLogged{nullptr};
  // Declared before the watcher, so that it outlives the watcher's reopening it on every
  // way out of main.
  std::unique_ptr<logging::AccessLog> accessLog;
  auto signals = config::StopSignals::watch(
      [&stopSignal, &serving](int signal) {
        http::Server* server = serving.load();
        if (server == nullptr) config::endBySignal(signal);
        stopSignal = signal;
        logging::logLine("Config server stopping on signal " + config::signalName(signal));
        process::notifyServiceManager("STOPPING=1");
        server->drain(config::stopBound());
      },
      [&accessLogged] {
        if (logging::AccessLog* log = accessLogged.load()) log->reopen();
      });

  // Each route with the methods it answers (none named: every one) and its cross-origin
  // guard (by default on every method but GET, HEAD and OPTIONS).
  using http::Guard;
  http::Router router;
  router.handle(
      {.path = "/api/config", .methods = {"GET", "POST"}, .guard = Guard::ExceptGetAndHead},
      config::handleConfig);
  router.handle({.path = "/api/activity", .methods = {"GET"}}, config::handleActivity);
  router.handle({.path = "/api/config/history", .methods = {"GET"}}, config::handleHistory);
  router.handle({.path = "/api/config/history/", .methods = {"GET", "POST"}},
                config::handleHistoryVersion);
  if (!line.fleetEndpoints.empty()) {
    router.handle({.path = "/api/fleet", .methods = {"GET", "HEAD"}}, config::handleFleet);
  }
  router.handle({.path = "/api/restart", .methods = {"POST"}, .guard = Guard::EveryMethod},
                config::handleRestart);
  router.handle({.path = "/api/start", .guard = Guard::EveryMethod}, config::start);
  router.handle({.path = "/api/status", .methods = {"GET", "HEAD"}}, config::handleStatus);
  router.handle({.path = "/api/stop", .guard = Guard::EveryMethod}, config::stop);
  router.handle({.path = "/_ping", .methods = {"GET"}, .guard = Guard::EveryMethod},
                config::handlePing);
  // Made before its route, which reads it; it learns the table's paths once the table
  // is whole.
  config::Metrics metrics;
  router.handle({.path = "/metrics", .methods = {"GET", "HEAD"}, .guard = Guard::Off},
                config::metricsHandler(metrics));
  router.handle({.path = "/", .guard = Guard::Off}, config::serveStatic);
  metrics.countRoutes(router.paths());

  config::RequestGuard guard(std::move(line.trustedOrigins), std::move(line.allowedHosts));

  logging::logLine("Config server starting on " + config::serverAddr);
  if (!signals.ok()) {
    logging::logLine("warning: graceful stop unavailable: " + signals.error.text() +
                     "; a stop signal ends the process at once");
  }
  config::setRequesterRules(!line.authFile.empty(), line.trustedProxies);
  if (!line.historyDirectory.empty()) {
    config::setHistory(config::History::open(
        line.historyDirectory, {.versions = line.historyVersions, .bytes = line.historyBytes}));
  }
  config::openActivity(line.historyDirectory);
  std::unique_ptr<config::SignIn> signIn;
  if (!line.authFile.empty()) {
    auto opened = config::SignIn::open(line.authFile, {.trustedProxies = line.trustedProxies});
    if (!opened.ok()) {
      logging::logLine(opened.error.text());
      return 1;
    }
    signIn = std::move(opened.value);
  }
  // What a save killed mid-way left beside the configuration; done before listening, so
  // that no request comes first. Saves of other processes are spared by their locks.
  for (const std::string& removed : config::removeStaleTempFiles(config::configPath)) {
    logging::logLine("removed stale temporary file " + removed);
  }
  http::ServerOptions options = config::serverOptions();
  std::unique_ptr<config::AccessRecorders> recorders;
  if (!line.accessLog.empty()) {
    auto opened = logging::AccessLog::open(line.accessLog, options.loops);
    if (!opened.ok()) {
      logging::logLine("access log: " + opened.error.text());
      return 1;
    }
    accessLog = std::move(opened.value);
    accessLogged = accessLog.get();
    recorders = std::make_unique<config::AccessRecorders>(*accessLog, line.trustedProxies);
    options.observers.push_back(recorders->observerFor());
  }
  options.observers.push_back(metrics.observerFor());
  auto server = http::Server::listen(
      config::serverAddr, config::frontDoor(router, guard, signIn.get()), std::move(options));
  if (!server.ok()) {
    logging::logLine(server.error.text());
    return 1;
  }
  if (auto warning = config::exposureWarning(config::serverAddr, server.value->boundAddresses(),
                                             signIn != nullptr)) {
    logging::logLine(*warning);
  }
  // Serving goes on: the API needs no files, and the directory may appear later.
  if (sys::Error missing = config::checkWebRoot()) {
    logging::logLine("warning: " + missing.text() + "; only the API is served");
  }
  http::Server& running = *server.value;
  if (!line.fleetEndpoints.empty()) {
    if (sys::Error failed = config::startFleet(line, running.port(), config::versionText())) {
      logging::logLine(failed.text());
      return 1;
    }
  }
  metrics.watch(&running);
  metrics.watch(signIn.get());
  serving = &running;  // a stop from here on drains it, even before the loops run
  probe::Client::setSharedLoops(running.loopCount());
  // Connections that arrive from here on wait in the listener's queue until the loops run.
  process::notifyServiceManager("READY=1");
  sys::Error failure = running.serve();
  // The requests in flight have been answered, or the bound has passed. Nothing is
  // flushed or destroyed on the way out, for the reason below.
  // What the loops buffered in their last second; a disk that hangs gets 5 s.
  if (accessLog) (void)accessLog->flush(std::chrono::seconds(5));
  if (int signal = stopSignal.load()) {
    config::removeTempFilesOfSavesInProgress();  // past the bound, some may still run
    config::endBySignal(signal);
  }
  logging::logLine(failure.text());
  // The loop threads, the blocking pool and the probe client may still be running: an
  // exit that ran static destructors and atexit handlers would free what they use.
  // The log line is already out, written straight to the descriptor.
  std::_Exit(1);
}
