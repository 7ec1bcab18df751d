// Every path outside the route table: the front end's files from the web root
// (-web-root, "web" by default; a relative one is taken against the working directory).
#pragma once

#include "platform/http/http.hpp"
#include "platform/sys/sys.hpp"

namespace config {

boost::asio::awaitable<void> serveStatic(http::ResponseWriter& writer,
                                         const http::Request& request);

// Why the web root can't be served from, as "web root web: no such file or directory"
// or "web root index.html: not a directory"; none when it is a directory.
sys::Error checkWebRoot();

}  // namespace config
