#include "config/static_handler.hpp"

#include "platform/http/files.hpp"

// Relative to the working directory of the process, looked up anew for each request.
constexpr std::string_view kWebRoot = "web";

boost::asio::awaitable<void> serveStatic(http::ResponseWriter& writer,
                                         const http::Request& request) {
  co_await http::serveFiles(writer, request, kWebRoot);
}
