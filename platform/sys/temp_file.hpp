// Internal to platform/sys: the temporary file that replaceFile fills and renames.
#pragma once

#include <string>

#include "platform/sys/sys.hpp"

namespace sys {

// A temporary file beside a replacement's target, removed again unless it was renamed
// into place. A second descriptor of it holds an exclusive flock until the file is
// renamed or gone, so that a start-up clean-up knows the file is live. While it exists
// it is listed for removeTempFilesInProgress().
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates the file, 0600, beside `target` (a path with links followed), named as
  // tempNamePrefix() says; returns errno of the failure, else 0.
  int create(const std::string& target);

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Closes the descriptor that was written through; returns close's errno, else 0.
  int close() { return fd_.reset(); }
  // It was renamed over the target, which it is now: it is not removed.
  void renamed() { name_.clear(); }

 private:
  std::string name_;
  std::string live_;  // the name as created, kept after a rename
  UniqueFd fd_;
  UniqueFd lock_;
};

}  // namespace sys
