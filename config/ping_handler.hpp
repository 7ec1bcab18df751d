// "/_ping": probes a remote server's "/_ping" for the client and reports in JSON.
#pragma once

#include "platform/http/http.hpp"

namespace config {

boost::asio::awaitable<void> handlePing(http::ResponseWriter& writer, const http::Request& request);

}  // namespace config
