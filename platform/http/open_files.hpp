// Files opened by the file server, with regular files kept open between requests.
//
// A kept file is used again only while a stat of its name shows the same inode,
// unchanged since it was opened: a file replaced by rename is a new inode, and writing,
// chmod and chown change the status change time. So a request sees what opening the
// file anew would show, with one stat instead of open, fstat and close; the bytes are
// read from the file each time (pread, sendfile), never kept.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/sys/sys.hpp"

namespace http {

struct OpenedFile {
  sys::UniqueFd fd;
};

struct OpenFile {
  std::shared_ptr<const OpenedFile> file;  // shared with the cache: outlives eviction
  struct stat info {};
  int error = 0;  // errno of the failed open or stat

  int fd() const { return file ? file->fd.get() : -1; }
};

// Opens `name` read-only (non-blocking, so that a FIFO does not wait for a writer) and
// stats it; regular files may come from, and go into, the process-wide cache.
OpenFile openFile(const std::string& name);

// Regular files the cache holds at most; the least recently used goes first.
inline constexpr std::size_t kKeptFilesLimit = 32;
// The number held now (tests).
std::size_t keptFileCount();

}  // namespace http
