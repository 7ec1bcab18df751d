#include "config/static_handler.hpp"

boost::asio::awaitable<void> serveStatic(http::ResponseWriter& writer, const http::Request&) {
  co_await http::writeError(writer, 404, "404 page not found");
}
