// How the server runs: its event loops, its limits and the bound of a graceful stop,
// with the test aids of the environment that change them.
#pragma once

#include <chrono>

#include "platform/http/http.hpp"

namespace config {

// Test aids: CONFIG_SERVER_STALL_REPORT_MS reports event loops that run late (a blocking
// call on a loop), CONFIG_SERVER_LOOPS sets the number of loops instead of one per CPU,
// CONFIG_SERVER_BODY_TIME_MS shortens the wait for request body bytes, so that tests of
// a client that stops mid-body needn't wait out the real limit.
http::ServerOptions serverOptions();

// How long a graceful stop waits for the requests in flight. Test aid:
// CONFIG_SERVER_STOP_TIME_MS shortens the bound, so that a test of a client that never
// finishes needn't wait out the real one.
std::chrono::milliseconds stopBound();

}  // namespace config
