// Every path outside the route table: the front end's files from "web" in the working
// directory.
#pragma once

#include "platform/http/http.hpp"

namespace config {

boost::asio::awaitable<void> serveStatic(http::ResponseWriter& writer,
                                         const http::Request& request);

}  // namespace config
