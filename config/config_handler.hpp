// "/api/config": GET returns the configuration file's bytes as stored; POST replaces it
// with the first JSON value of the body (an object, or null).
#pragma once

#include "platform/http/http.hpp"

namespace config {

// A larger body is refused: documents are held whole in memory.
inline constexpr std::size_t kConfigBodyLimit = 64u << 20;

boost::asio::awaitable<void> handleConfig(http::ResponseWriter& writer,
                                          const http::Request& request);

}  // namespace config
