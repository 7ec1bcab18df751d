// One client connection (private to the server).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/http.hpp"

namespace http {

// Reads requests one after another, runs `handler` for each and writes its reply, until
// the client or the reply ends the connection. `handler` and `limits` must outlive the
// coroutine.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Handler& handler,
                                      const ConnectionLimits& limits);

}  // namespace http
