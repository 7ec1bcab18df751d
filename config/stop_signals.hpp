// The graceful stop's signals: SIGTERM, and SIGINT unless this process was started
// with it ignored (a background job of a shell, which Ctrl-C must not reach); beside
// them SIGUSR1, which asks for the access log to be opened anew after a rotation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/sys/sys.hpp"

namespace config {

class StopSignals {
 public:
  // Blocks the signals in the calling thread, and so in every thread made after it, and
  // waits for them with sigwaitinfo on a thread of its own. That takes no descriptor, so
  // the graceful stop is there whatever the open-file limit. Call first thing in main,
  // before any other thread exists: a thread made earlier would still take the signals
  // at their default action. The first signal runs `onSignal` with its number on that
  // thread (not in a raw handler, so `onSignal` may log, allocate and lock); a second one
  // then ends the process at once, as its default action would. When the thread can't
  // be made, the reason; the signals are then unblocked and keep their default action.
  // Each SIGUSR1 runs `onReopen` on that thread instead, and is no stop.
  static sys::Result<std::unique_ptr<StopSignals>> watch(std::function<void(int)> onSignal,
                                                         std::function<void()> onReopen = {});
  // Stops watching: `onSignal` never runs again, and a signal from then on ends the
  // process at once.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct Impl;

 private:
  explicit StopSignals(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the thread, which outlives the watcher
};

// "SIGTERM", "SIGINT".
std::string signalName(int signal);

// Ends the process as `signal` would have ended it at its default action, so that a
// supervisor sees the same status as without a handler: the default action restored,
// the signal unblocked in this thread and raised.
[[noreturn]] void endBySignal(int signal);

}  // namespace config
