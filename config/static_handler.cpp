#include "config/static_handler.hpp"

#include "platform/http/files.hpp"

namespace config {

// Relative to the working directory of the process, looked up anew for each request.
constexpr std::string_view kWebRoot = "web";

// Not a coroutine of its own: one frame less for every file request.
boost::asio::awaitable<void> serveStatic(http::ResponseWriter& writer,
                                         const http::Request& request) {
  return http::serveFiles(writer, request, kWebRoot);
}

}  // namespace config
