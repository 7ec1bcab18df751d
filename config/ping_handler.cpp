#include "config/ping_handler.hpp"

boost::asio::awaitable<void> handlePing(http::ResponseWriter& writer, const http::Request&) {
  co_await http::writeError(writer, 501, "not implemented yet");
}
