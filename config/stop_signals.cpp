/*
 * Waits on a thread of its own for one stop signal and passes its number to the callback there.
 * The wait is queued before the thread starts, because a loop without work returns at once. The
 * default action is back before the callback runs, so a second signal ends the process.
 */
#include "config/stop_signals.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <thread>

namespace config {

namespace asio = boost::asio;

struct StopSignals::Impl {
  asio::io_context loop{1};
  asio::signal_set signals{loop};
  std::function<void(int)> onSignal;
  std::thread thread;
};

namespace {

bool startedIgnoring(int signal) {
  struct sigaction action {};
  return ::sigaction(signal, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
         action.sa_handler == SIG_IGN;
}

}  // namespace

std::unique_ptr<StopSignals> StopSignals::watch(std::function<void(int)> onSignal) {
  auto impl = std::make_unique<Impl>();
  impl->onSignal = std::move(onSignal);
  boost::system::error_code ec;
  impl->signals.add(SIGTERM, ec);
  if (ec) return nullptr;
  // A SIGINT already ignored, as in a shell's background job, stays ignored; ec then still holds
  // SIGTERM's success.
  if (!startedIgnoring(SIGINT)) impl->signals.add(SIGINT, ec);
  if (ec) return nullptr;
  Impl* state = impl.get();
  state->signals.async_wait([state](const boost::system::error_code& error, int signal) {
    if (error) return;
    // Back to the default action (Asio restores it when the last wait goes).
    boost::system::error_code ignored;
    state->signals.clear(ignored);
    state->onSignal(signal);
  });
  try {
    state->thread = std::thread([state] { state->loop.run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(impl)));
}

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignals::~StopSignals() {
  // Ends a wait still pending; a callback already running is waited for, so it must not destroy
  // this object.
  impl_->loop.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string signalName(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  // 15 gives "SIGTERM"; a number without an abbreviation, such as 99, gives "signal 99".
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

void endBySignal(int signal) {
  (void)std::signal(signal, SIG_DFL);
  // While blocked, a raised signal would only stay pending.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(signal);
  // Only a signal whose default is to be ignored comes back here.
  std::_Exit(128 + signal);
}

}  // namespace config
