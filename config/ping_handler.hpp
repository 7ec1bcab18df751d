// "/_ping": probes a remote server's "/_ping" for the client and reports in JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace config {

boost::asio::awaitable<void> handlePing(http::ResponseWriter& writer, const http::Request& request);

// The reports, each a compact JSON text and a line feed: the success report at `now`
// (whole seconds since 1970), and the report of a message.
std::string pingSuccessReport(std::int64_t now);
std::string pingMessageReport(std::string_view message);

}  // namespace config
