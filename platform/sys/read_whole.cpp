#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/sys/sys.hpp"

namespace sys {

namespace {

// Smallest free space offered to read(); larger reads cut system calls on big files.
constexpr std::size_t kReadChunk = 64 * 1024;

// `positioned`: pread from offset 0 instead of read from the descriptor's position.
// `sizeHint`: the size the file reports, 0 when it reports none.
Result<std::string> readUpTo(int fd, bool positioned, std::size_t sizeHint, std::size_t limit) {
  Result<std::string> result;
  std::string& data = result.value;
  // One byte past the limit tells a longer file from one of exactly `limit` bytes.
  std::size_t most = limit < SIZE_MAX ? limit + 1 : limit;
  bool sized = sizeHint > 0;
  if (sized) data.reserve(std::min(sizeHint, most - 1) + 1);
  while (data.size() < most) {
    std::size_t used = data.size();
    // A file of known size is read into the room reserved for it, plus one byte that
    // finds the end: offering more would zero it in vain.
    std::size_t room = data.capacity() - used;
    if (room == 0 || (!sized && room < kReadChunk)) room = kReadChunk;
    room = std::min(room, most - used);
    data.resize(used + room);
    ssize_t n = positioned ? preadSome(fd, data.data() + used, room, used)
                           : readSome(fd, data.data() + used, room);
    if (n < 0) {
      result.error = Error(errnoText(errno));
      data.clear();
      return result;
    }
    data.resize(used + static_cast<std::size_t>(n));
    if (n == 0 || (sized && static_cast<std::size_t>(n) < room)) break;
  }
  return result;
}

}  // namespace

Result<std::string> readWhole(int fd, std::size_t limit) { return readUpTo(fd, false, 0, limit); }

Result<std::string> readWhole(int fd, const struct stat& status, std::size_t limit) {
  bool regular = S_ISREG(status.st_mode);
  std::size_t size = regular && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  return readUpTo(fd, regular, size, limit);
}

}  // namespace sys
