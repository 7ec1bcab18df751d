#include <systemd/sd-daemon.h>

#include "platform/process/process.hpp"

namespace process {

void notifyServiceManager(const char* state) {
  // 0: $NOTIFY_SOCKET stays, for the later messages; launched programs don't get it
  // (withholdVariable).
  (void)sd_notify(0, state);
}

}  // namespace process
