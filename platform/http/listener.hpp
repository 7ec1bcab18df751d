// Opening the listening socket for a "host:port" address (private to the server).
#pragma once

#include <string>

#include "platform/sys/sys.hpp"

namespace http {

struct Listener {
  sys::UniqueFd fd;
  int family = 0;
};

// Errors read "listen tcp: address 45524: missing port in address" or
// "listen tcp :80: bind: permission denied".
sys::Result<Listener> openListener(const std::string& address);

// The socket's own address as "[::]:45524" or "127.0.0.1:8080".
std::string socketAddressText(int fd);

}  // namespace http
