#include "platform/http/open_files.hpp"

#include <fcntl.h>

namespace http {

sys::KeptFiles& servedFiles() {
  // Never destroyed: loops may still serve at exit.
  static sys::KeptFiles* files =
      new sys::KeptFiles({.limit = kKeptFilesLimit,
                          .idleLimit = kKeptFileIdleLimit,
                          .openFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK});
  return *files;
}

}  // namespace http
