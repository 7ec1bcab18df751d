// "/api/start", "/api/stop" and "/api/restart": launch the companion program, stop it
// through pkill, and start the program named by -app.
#pragma once

#include "platform/http/http.hpp"

namespace config {

boost::asio::awaitable<void> start(http::ResponseWriter& writer, const http::Request& request);
boost::asio::awaitable<void> stop(http::ResponseWriter& writer, const http::Request& request);
boost::asio::awaitable<void> handleRestart(http::ResponseWriter& writer,
                                           const http::Request& request);

}  // namespace config
