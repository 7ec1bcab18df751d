#include "config/static_handler.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "config/settings.hpp"
#include "platform/http/files.hpp"

namespace config {

// Not a coroutine of its own: one frame less for every file request. The root is looked
// up anew for each request, relative to the working directory of the process.
boost::asio::awaitable<void> serveStatic(http::ResponseWriter& writer,
                                         const http::Request& request) {
  return http::serveFiles(writer, request, webRoot);
}

sys::Error checkWebRoot() {
  struct stat status;
  if (::stat(webRoot.c_str(), &status) != 0) return sys::fileError("web root", webRoot, errno);
  if (!S_ISDIR(status.st_mode)) return sys::fileError("web root", webRoot, ENOTDIR);
  return {};
}

}  // namespace config
