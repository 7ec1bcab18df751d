#include <fcntl.h>
#include <unistd.h>

#include "platform/sys/sys.hpp"

namespace sys {

void syncDirectory(const std::string& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace sys
