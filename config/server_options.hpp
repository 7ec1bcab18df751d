// How the server runs: its event loops, its limits and the bound of a graceful stop,
// with the test aids of the environment that change them.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/http/http.hpp"

namespace config {

// One event loop per CPU, or as many as CONFIG_SERVER_LOOPS says, but no more than the
// open-file limit leaves room for (see loopsWithin()).
//
// Test aids: CONFIG_SERVER_STALL_REPORT_MS reports event loops that run late (a blocking
// call on a loop), CONFIG_SERVER_LOOPS sets the number of loops instead of one per CPU,
// CONFIG_SERVER_BODY_TIME_MS shortens the wait for request body bytes, so that tests of
// a client that stops mid-body needn't wait out the real limit, CONFIG_SERVER_HEAD_BUDGET
// sets the bytes that request heads being read may hold in all,
// CONFIG_SERVER_BODY_RATE_AFTER_MS, _WINDOW_MS and _BYTES the least rate of a body.
http::ServerOptions serverOptions();

// The open-file limit in force and how many descriptors below it are open.
struct DescriptorRoom {
  std::size_t limit = 0;
  std::size_t open = 0;
};

// How many event loops to run: `wanted`, or fewer when the open-file limit leaves no
// room for them, and never fewer than one. Of the descriptors that are free, the
// listening socket takes one; the loops may take at most half of the rest (five each:
// their reactor's epoll, eventfd and timerfd, and the socket pair of the probe's curl
// handle for the loop), so that at least as many are left to connections, the files that
// requests open and the programs started (three /dev/null descriptors while one is
// launched; a pidfd for each of at most 16 running ones, the others are looked at on a
// timer). The graceful stop's watcher takes none, the logger only the standard error
// stream, which is already open. Under a limit of 32 with three descriptors open, that
// is two loops.
std::size_t loopsWithin(std::size_t wanted, DescriptorRoom room);

// How many descriptors below the limit accepting leaves free (see
// http::ServerOptions::descriptorReserve): 192, or a quarter of what the loops leave
// when that is less. Under a limit of 64 with two loops and three descriptors open,
// that is 12; under the smallest limits, none.
std::size_t descriptorReserve(std::size_t loops, DescriptorRoom room);

// How long a graceful stop waits for the requests in flight. Test aid:
// CONFIG_SERVER_STOP_TIME_MS shortens the bound, so that a test of a client that never
// finishes needn't wait out the real one.
std::chrono::milliseconds stopBound();

}  // namespace config
