#include "config/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace config {

struct StopSignals::Impl {
  sigset_t signals{};
  std::function<void(int)> onSignal;
  std::function<void()> onReopen;
  std::mutex lock;      // held while `onSignal` runs
  bool closed = false;  // the watcher is gone
};

namespace {

bool startedIgnoring(int signal) {
  struct sigaction action {};
  return ::sigaction(signal, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
         action.sa_handler == SIG_IGN;
}

// On the watcher's thread, for the life of the process.
void waitForSignals(StopSignals::Impl& state) {
  bool stopping = false;
  for (;;) {
    int signal = ::sigwaitinfo(&state.signals, nullptr);
    if (signal < 0) continue;  // EINTR: a signal outside the set was handled meanwhile
    std::lock_guard<std::mutex> held(state.lock);
    if (signal == SIGUSR1) {
      if (!state.closed && state.onReopen) state.onReopen();
      continue;
    }
    // A second signal, or one that comes when nothing watches any more, ends the
    // process as its default action would.
    if (stopping || state.closed) endBySignal(signal);
    stopping = true;
    state.onSignal(signal);
  }
}

}  // namespace

sys::Result<std::unique_ptr<StopSignals>> StopSignals::watch(std::function<void(int)> onSignal,
                                                             std::function<void()> onReopen) {
  sys::Result<std::unique_ptr<StopSignals>> result;
  auto state = std::make_shared<Impl>();
  state->onSignal = std::move(onSignal);
  state->onReopen = std::move(onReopen);
  sigemptyset(&state->signals);
  sigaddset(&state->signals, SIGTERM);
  // Always taken, so that a rotation's signal never ends a server that writes no access
  // log (its old file may still be rotated).
  sigaddset(&state->signals, SIGUSR1);
  if (!startedIgnoring(SIGINT)) sigaddset(&state->signals, SIGINT);
  if (int error = ::pthread_sigmask(SIG_BLOCK, &state->signals, nullptr)) {
    result.error = sys::Error("block the stop signals: " + sys::errnoText(error));
    return result;
  }
  try {
    std::thread([state] { waitForSignals(*state); }).detach();
  } catch (const std::system_error& e) {
    (void)::pthread_sigmask(SIG_UNBLOCK, &state->signals, nullptr);
    result.error = sys::Error("cannot start its thread: " + sys::errnoText(e.code().value()));
    return result;
  }
  result.value.reset(new StopSignals(std::move(state)));
  return result;
}

StopSignals::StopSignals(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignals::~StopSignals() {
  std::lock_guard<std::mutex> held(impl_->lock);
  impl_->closed = true;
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
