#include "config/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "platform/sys/kept_files.hpp"

namespace config {

namespace {

// One save at a time, so that saves never interleave.
std::mutex saveMutex;
// Held exclusively while a save rewrites the file in place, shared by loads, so that a
// load never sees a half-written file. Saves by rename don't need it.
std::shared_mutex inPlaceMutex;

// The file stays open between loads, one descriptor for the whole process: the load
// is then a stat and a pread instead of open, fstat, read and close, and reads what
// opening the file anew would (sys::KeptFiles). Opened blocking, as a fresh open would.
// What is opened is the path with links followed by sys::followLinks, so a link that
// appears there meanwhile fails instead of being followed past its rule.
sys::KeptFiles& keptConfig() {
  static sys::KeptFiles* files =
      new sys::KeptFiles({.limit = 1,
                          .idleLimit = sys::KeptFiles::Clock::duration::max(),
                          .openFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC});
  return *files;
}

sys::Result<std::string> readFile(const std::string& path) {
  // Links are followed by the rule a save follows them by: none that another user put
  // in a shared sticky directory.
  sys::Result<sys::LinkTarget> target = sys::followLinks(path);
  if (!target.ok()) return {.error = target.error};
  // The lstat that ended the links stands for the stat that checks a kept descriptor.
  const struct stat* now = target.value.exists ? &target.value.status : nullptr;
  sys::KeptFiles& kept = keptConfig();
  sys::Error readError;
  // A kept descriptor that fails to read is let go and the file opened anew, which
  // reports the error as it stands.
  for (int attempt = 0; attempt < 2; ++attempt) {
    sys::OpenResult file = kept.open(target.value.path, now);
    if (file.error) {
      kept.clear();  // a file that is gone is not held on to
      return {.error = sys::fileError("open", path, file.error)};
    }
    sys::Result<std::string> read = sys::readWhole(file.fd(), file.info);
    if (read.ok()) return read;
    kept.forget(target.value.path);
    readError = sys::fileError("read", path, read.error);
  }
  return {.error = readError};
}

}  // namespace

sys::Result<std::string> LoadConfig(const std::string& path) {
  std::shared_lock lock(inPlaceMutex);
  return readFile(path);
}

std::optional<sys::Result<std::string>> tryLoadConfigWithoutWaiting(const std::string& path) {
  std::shared_lock lock(inPlaceMutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return readFile(path);
}

namespace {

sys::Error save(const std::string& path, const json::CanonicalText& document, TextCopy* copy) {
  if (!document.held()) return sys::Error("the configuration document was not read whole");
  std::lock_guard lock(saveMutex);
  return sys::replaceFile(
      path,
      [&document, &path, copy](int fd) {
        if (copy != nullptr) copy->begin();
        sys::Error written =
            document.writeIndented("", "  ", [fd, &path, copy](std::string_view piece) {
              sys::Error error = sys::writeAll(fd, piece);
              if (error) return sys::fileError("write", path, error);
              if (copy != nullptr) copy->piece(piece);
              return error;
            });
        if (!written && copy != nullptr) copy->end();
        return written;
      },
      &inPlaceMutex);
}

}  // namespace

sys::Error SaveConfig(const std::string& path, const json::CanonicalText& document) {
  return save(path, document, nullptr);
}

sys::Error SaveConfig(const std::string& path, const json::CanonicalText& document,
                      TextCopy& copy) {
  return save(path, document, &copy);
}

void removeTempFilesOfSavesInProgress() { sys::removeTempFilesInProgress(); }

namespace {

// An empty temporary file changed this recently may be a save's between its creation
// and its lock.
constexpr std::chrono::seconds kNewTempFileAge{5};

bool isTempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + sys::kTempNameDigits) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the open file `fd`, found as `found`, is a stale temporary file: still that
// file, a regular one of ours, and locked by no save.
bool staleTempFile(int fd, const struct stat& found) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || status.st_dev != found.st_dev || status.st_ino != found.st_ino ||
      !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;  // a live save holds it
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool young = now.tv_sec - status.st_ctim.tv_sec < kNewTempFileAge.count();
  return !(status.st_size == 0 && young);
}

}  // namespace

std::vector<std::string> removeStaleTempFiles(const std::string& path) {
  std::vector<std::string> removed;
  sys::Result<sys::LinkTarget> target = sys::followLinks(path);
  if (!target.ok()) return removed;
  std::string directory = sys::directoryOf(target.value.path);
  std::string prefix = sys::tempNamePrefix(target.value.path);
  sys::UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFd) return removed;
  int listingFd = ::fcntl(directoryFd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr;
  if (listing == nullptr) {
    if (listingFd >= 0) ::close(listingFd);
    return removed;
  }
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (!isTempName(name, prefix)) continue;
    struct stat found;
    if (::fstatat(directoryFd.get(), entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(found.st_mode) || found.st_uid != ::geteuid()) {
      continue;
    }
    sys::UniqueFd fd(
        ::openat(directoryFd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Unlinked while the lock is held: another server cleaning up at the same time finds
    // it locked.
    if (fd && staleTempFile(fd.get(), found) &&
        ::unlinkat(directoryFd.get(), entry->d_name, 0) == 0) {
      removed.push_back(directory + "/" + std::string(name));
    }
  }
  ::closedir(listing);
  return removed;
}

}  // namespace config
