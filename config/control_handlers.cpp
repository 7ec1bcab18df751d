#include "config/control_handlers.hpp"

boost::asio::awaitable<void> start(http::ResponseWriter& writer, const http::Request&) {
  co_await http::writeError(writer, 501, "not implemented yet");
}
boost::asio::awaitable<void> stop(http::ResponseWriter& writer, const http::Request&) {
  co_await http::writeError(writer, 501, "not implemented yet");
}
boost::asio::awaitable<void> handleRestart(http::ResponseWriter& writer, const http::Request&) {
  co_await http::writeError(writer, 501, "not implemented yet");
}
