#include "config/static_handler.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "config/settings.hpp"
#include "platform/http/files.hpp"

namespace config {

namespace {

// The page may not be framed by another (clickjacking), and loads nothing but its own
// origin's files and requests; its icon is an empty data: URL, so that no request for
// one is made.
const http::Headers& pageFields() {
  static const http::Headers fields = [] {
    http::Headers made;
    made.set("Content-Security-Policy",
             "default-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'self'; "
             "frame-ancestors 'none'");
    made.set("X-Frame-Options", "DENY");
    return made;
  }();
  return fields;
}

}  // namespace

// Not a coroutine of its own: one frame less for every file request. The root is looked
// up anew for each request, relative to the working directory of the process.
boost::asio::awaitable<void> serveStatic(http::ResponseWriter& writer,
                                         const http::Request& request) {
  return http::serveFiles(writer, request, webRoot, pageFields());
}

sys::Error checkWebRoot() {
  struct stat status;
  if (::stat(webRoot.c_str(), &status) != 0) return sys::fileError("web root", webRoot, errno);
  if (!S_ISDIR(status.st_mode)) return sys::fileError("web root", webRoot, ENOTDIR);
  return {};
}

}  // namespace config
