// "/api/start", "/api/stop" and "/api/restart": launch the companion program, stop it
// through pkill, and start the program named by -app.
#pragma once

#include "platform/http/http.hpp"

namespace config {

// The companion program, started by name through PATH; the stop names it to pkill.
inline constexpr const char* kCompanionName = "zolveran";

boost::asio::awaitable<void> start(http::ResponseWriter& writer, const http::Request& request);
boost::asio::awaitable<void> stop(http::ResponseWriter& writer, const http::Request& request);
boost::asio::awaitable<void> handleRestart(http::ResponseWriter& writer,
                                           const http::Request& request);

}  // namespace config
