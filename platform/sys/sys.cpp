#include "platform/sys/sys.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/text.hpp"

namespace sys {

std::string errnoText(int errorNumber) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string description = ::strerror_r(errorNumber, buffer, sizeof buffer);
  text::lowerAsciiInPlace(description);
  return description;
}

Error fileError(const char* operation, const std::string& path, int errorNumber) {
  return fileError(operation, path, Error(errnoText(errorNumber)));
}

Error fileError(const char* operation, const std::string& path, const Error& cause) {
  std::string text = operation;
  text += ' ';
  text += path;
  text += ": ";
  text += cause.text();
  return Error(std::move(text));
}

int UniqueFd::reset(int fd) {
  int result = 0;
  if (fd_ >= 0 && ::close(fd_) != 0) result = errno;
  fd_ = fd;
  return result;
}

}  // namespace sys
