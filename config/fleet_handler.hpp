// "/api/fleet": the live nodes of the fleet with their records and the current revision.
#pragma once

#include "platform/http/http.hpp"

namespace config {

boost::asio::awaitable<void> handleFleet(http::ResponseWriter& writer,
                                         const http::Request& request);

}  // namespace config
