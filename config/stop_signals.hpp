// The graceful stop's signals: SIGTERM, and SIGINT unless this process was started
// with it ignored (a background job of a shell, which Ctrl-C must not reach).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace config {

class StopSignals {
 public:
  // Waits for the signals on an event loop of its own thread (not in a raw handler, so
  // `onSignal` may log, allocate and lock). The first one runs `onSignal` with its number
  // there; from then on both signals have their default action again, so that a second
  // one ends the process at once. Nullptr when the loop can't be set up; the signals
  // then keep their default action.
  static std::unique_ptr<StopSignals> watch(std::function<void(int)> onSignal);
  ~StopSignals();

  struct Impl;

 private:
  explicit StopSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "SIGTERM", "SIGINT".
std::string signalName(int signal);

// Ends the process as `signal` would have ended it at its default action, so that a
// supervisor sees the same status as without a handler: the default action restored,
// the signal unblocked in this thread and raised.
[[noreturn]] void endBySignal(int signal);

}  // namespace config
