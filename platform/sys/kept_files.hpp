// Files kept open between uses, by path: one open and fstat become one stat.
//
// A kept descriptor is handed out again only while a stat of its path shows the same
// inode, unchanged since it was opened (unchangedSince): a file replaced by rename is a
// new inode, and writing, chmod and chown change the status change time. So a user sees
// what opening the path anew would show; the bytes are read from the file each time
// (pread, sendfile), never kept. Only regular files are kept.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/sys/sys.hpp"

namespace sys {

// A path as opened through KeptFiles: its descriptor, shared with the cache so that it
// outlives eviction, and its status as of this open; or the errno of the failure.
struct OpenResult {
  std::shared_ptr<const UniqueFd> descriptor;
  struct stat info {};
  int error = 0;  // errno of the failed open, stat or fstat

  int fd() const { return descriptor ? descriptor->get() : -1; }
};

class KeptFiles {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rules {
    std::size_t limit;  // files kept at most; the least recently used goes first
    // A file nobody asked for in this long is let go when the cache is next changed.
    Clock::duration idleLimit = Clock::duration::max();
    int openFlags;  // for open(2); O_RDONLY | O_CLOEXEC at least
  };

  explicit KeptFiles(Rules rules) : rules_(rules) {}
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // The kept descriptor of `path` when a stat shows it unchanged, else a fresh open and
  // fstat (kept when it is a regular file). When descriptors have run out, the kept
  // ones are let go and the open is tried once more. `now`, when given, is a stat of
  // `path` that the caller has just taken, which spares this one its own.
  OpenResult open(const std::string& path, const struct stat* now = nullptr);
  // Lets the kept descriptor of `path` go.
  void forget(const std::string& path);
  // Lets every kept descriptor go; true when there were any.
  bool clear();
  std::size_t size();

 private:
  struct Kept {
    std::shared_ptr<const UniqueFd> descriptor;
    struct stat info {};
    Clock::time_point lastUse;
  };

  std::shared_ptr<const UniqueFd> find(const std::string& path, struct stat& info);
  void keep(const std::string& path, std::shared_ptr<const UniqueFd> descriptor,
            const struct stat& info);
  OpenResult openAnew(const std::string& path);

  const Rules rules_;
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;  // guarded by mutex_
};

}  // namespace sys
