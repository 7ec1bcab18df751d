#include "platform/sys/temp_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace sys {

namespace {

// Temporary names are random; a clash again and again means something else is wrong.
constexpr int kMaxTempAttempts = 100;
// Keeps ".<base>.tmp-<16 hex digits>" within NAME_MAX (255).
constexpr std::size_t kMaxTempBaseLength = 200;
// Nobody else may read the new text before it has its final permission bits.
constexpr mode_t kTempFileMode = 0600;

// The temporary files of the replacements in progress, for removeTempFilesInProgress().
std::mutex liveTempMutex;
std::vector<std::string> liveTempNames;

}  // namespace

std::string tempNamePrefix(const std::string& target) {
  std::size_t slash = target.rfind('/');
  std::string_view base = target;
  if (slash != std::string::npos) base.remove_prefix(slash + 1);
  std::string prefix = ".";
  prefix += base.substr(0, kMaxTempBaseLength);
  prefix += ".tmp-";
  return prefix;
}

TempFile::~TempFile() {
  fd_.reset();
  if (!name_.empty()) ::unlink(name_.c_str());
  lock_.reset();
  if (live_.empty()) return;
  std::lock_guard guard(liveTempMutex);
  std::erase(liveTempNames, live_);
}

int TempFile::create(const std::string& target) {
  std::string prefix = directoryOf(target) + "/" + tempNamePrefix(target);
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    std::string name = prefix + randomHex(kTempNameDigits / 2);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kTempFileMode);
    if (fd >= 0) {
      name_ = std::move(name);
      fd_.reset(fd);
      {
        std::lock_guard guard(liveTempMutex);
        liveTempNames.push_back(name_);
        live_ = name_;
      }
      // Best effort: without the lock a clean-up still spares a file this young.
      lock_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (lock_) (void)::flock(lock_.get(), LOCK_EX | LOCK_NB);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

void removeTempFilesInProgress() {
  std::lock_guard guard(liveTempMutex);
  for (const std::string& name : liveTempNames) ::unlink(name.c_str());
}

}  // namespace sys
