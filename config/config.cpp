#include "config/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "platform/sys/kept_files.hpp"

namespace config {

namespace {

// The kernel's own bound on links followed in one lookup (ELOOP beyond it).
constexpr int kMaxLinkHops = 40;
// Room first offered to readlink(); it grows for longer targets.
constexpr std::size_t kFirstLinkRoom = 256;
// Temporary names are random; a clash again and again means something else is wrong.
constexpr int kMaxTempAttempts = 100;
// 64 random bits, written as 16 hex digits.
constexpr std::size_t kTempNameBytes = 8;
// Keeps ".<base>.tmp-<16 hex digits>" within NAME_MAX (255).
constexpr std::size_t kMaxTempBaseLength = 200;
// Smallest free space offered to read(); larger reads cut system calls on big files.
constexpr std::size_t kReadChunk = 64 * 1024;
// Permission bits of a new file before the file-creation mask.
constexpr mode_t kNewFileMode = 0644;
// Nobody else may read the new text before it has its final permission bits.
constexpr mode_t kTempFileMode = 0600;

// One save at a time, so that saves never interleave.
std::mutex saveMutex;
// Held exclusively while a save rewrites the file in place, shared by loads, so that a
// load never sees a half-written file. Saves by rename don't need it.
std::shared_mutex inPlaceMutex;

// Reads `fd` until end of file; returns errno of a failed read, else 0. `status` is the
// file's, when known. A regular file is read with pread from offset 0 (a kept descriptor
// has no meaningful position). The size it reports is only a hint, as the file may grow
// or report 0 (/proc); when it reports one, a short read is the end.
int readAll(int fd, std::string& data, const struct stat* status = nullptr) {
  struct stat own;
  if (!status && ::fstat(fd, &own) == 0) status = &own;
  bool regular = status && S_ISREG(status->st_mode);
  bool sized = regular && status->st_size > 0;
  if (sized) data.reserve(data.size() + static_cast<std::size_t>(status->st_size) + 1);
  std::size_t start = data.size();
  for (;;) {
    std::size_t used = data.size();
    // A file of known size is read into the room reserved for it, plus one byte that
    // finds the end: offering more would zero it in vain.
    std::size_t room = data.capacity() - used;
    if (room == 0 || (!sized && room < kReadChunk)) room = kReadChunk;
    data.resize(used + room);
    ssize_t n = regular ? sys::preadSome(fd, data.data() + used, room, used - start)
                        : sys::readSome(fd, data.data() + used, room);
    int readError = n < 0 ? errno : 0;
    data.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0 || (sized && n > 0 && static_cast<std::size_t>(n) < room)) return 0;
    if (n < 0) return readError;
  }
}

// The file stays open between loads, one descriptor for the whole process: the load
// is then a stat and a pread instead of open, fstat, read and close, and reads what
// opening the file anew would (sys::KeptFiles). Opened blocking, as a fresh open would.
sys::KeptFiles& keptConfig() {
  static sys::KeptFiles* files =
      new sys::KeptFiles({.limit = 1,
                          .idleLimit = sys::KeptFiles::Clock::duration::max(),
                          .openFlags = O_RDONLY | O_CLOEXEC});
  return *files;
}

sys::Result<std::string> readFile(const std::string& path) {
  sys::Result<std::string> result;
  sys::KeptFiles& kept = keptConfig();
  // A kept descriptor that fails to read is let go and the file opened anew, which
  // reports the error as it stands.
  for (int attempt = 0; attempt < 2; ++attempt) {
    result.value.clear();
    sys::OpenResult file = kept.open(path);
    if (file.error) {
      kept.clear();  // a file that is gone is not held on to
      result.error = sys::fileError("open", path, file.error);
      return result;
    }
    int readError = readAll(file.fd(), result.value, &file.info);
    if (readError == 0) return result;
    kept.forget(path);
    result.error = sys::fileError("read", path, readError);
  }
  result.value.clear();
  return result;
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that a save replaces: the configured path with symbolic links followed,
// so that a link stays a link. `exists` is false when nothing is there yet.
struct Target {
  std::string path;
  bool exists = false;
  struct stat status {};
};

// Reads the target of the link at `path` whole into `target`; returns errno of the
// failure, else 0. readlink() cuts a target short, without a word, to the room it is
// given, so a result that fills the room is read again with twice as much. A target
// of PATH_MAX bytes or more could not be used as a path.
int readLinkTarget(const std::string& path, std::string& target) {
  for (std::size_t room = kFirstLinkRoom;; room *= 2) {
    target.resize(room);
    ssize_t n = ::readlink(path.c_str(), target.data(), room);
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < room) {
      target.resize(static_cast<std::size_t>(n));
      return 0;
    }
    if (room >= PATH_MAX) return ENAMETOOLONG;
  }
}

sys::Result<Target> findTarget(const std::string& configured) {
  sys::Result<Target> result;
  Target& target = result.value;
  target.path = configured;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    // Any failure here other than a link means "no file yet"; creating the
    // temporary file next to it then reports the system's reason.
    if (::lstat(target.path.c_str(), &target.status) != 0) return result;
    if (!S_ISLNK(target.status.st_mode)) {
      target.exists = true;
      return result;
    }
    std::string next;
    if (int linkError = readLinkTarget(target.path, next)) {
      result.error = sys::fileError("open", configured, linkError);
      return result;
    }
    bool relativeToLink = !next.starts_with('/') && target.path.find('/') != std::string::npos;
    target.path = relativeToLink ? directoryOf(target.path) + "/" + next : std::move(next);
  }
  result.error = sys::fileError("open", configured, ELOOP);
  return result;
}

// The file-creation mask, read from /proc on every call so that it is current:
// umask() can only be read by setting it, which races with files that other threads
// create meanwhile. Only without /proc is it read that way, once.
mode_t currentUmask() {
  sys::UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  std::string status;
  if (fd && readAll(fd.get(), status) == 0) {
    constexpr std::string_view kField = "\nUmask:\t";
    std::size_t at = status.find(kField);
    if (at != std::string::npos) {
      const char* digits = status.data() + at + kField.size();
      unsigned value = 0;
      auto [end, ec] = std::from_chars(digits, status.data() + status.size(), value, 8);
      if (ec == std::errc() && end != digits) return static_cast<mode_t>(value & 0777);
    }
  }
  static std::once_flag once;
  static mode_t fallback = 0;
  std::call_once(once, [] {
    fallback = ::umask(0);
    ::umask(fallback);
  });
  return fallback;
}

// The temporary files of the saves in progress, for removeTempFilesOfSavesInProgress().
std::mutex liveTempMutex;
std::vector<std::string> liveTempNames;

// A temporary file that is removed again unless it was renamed into place. `lock`, a
// second descriptor of it, holds an exclusive flock until the file is renamed or gone,
// so that a start-up cleanup (removeStaleTempFiles) knows the file is live.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd.reset();
    if (!name.empty()) ::unlink(name.c_str());
    lock.reset();
    if (live.empty()) return;
    std::lock_guard guard(liveTempMutex);
    std::erase(liveTempNames, live);
  }

  void created(std::string path, int descriptor) {
    name = std::move(path);
    fd.reset(descriptor);
    std::lock_guard guard(liveTempMutex);
    liveTempNames.push_back(name);
    live = name;
  }

  std::string name;
  sys::UniqueFd fd;
  sys::UniqueFd lock;

 private:
  std::string live;  // the name as created, kept after a rename
};

// Creates the temporary file beside `target`; returns errno of the failure, else 0.
int createTempFile(const std::string& target, TempFile& temp) {
  std::string prefix =
      directoryOf(target) + "/." + baseOf(target).substr(0, kMaxTempBaseLength) + ".tmp-";
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    std::string name = prefix + sys::randomHex(kTempNameBytes);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kTempFileMode);
    if (fd >= 0) {
      temp.created(std::move(name), fd);
      // Best effort: without the lock a cleanup still spares a file this young.
      temp.lock.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (temp.lock) (void)::flock(temp.lock.get(), LOCK_EX | LOCK_NB);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Writes all of `text`; the error names the file.
sys::Error writeAll(int fd, std::string_view text, const std::string& path) {
  sys::Error error = sys::writeAll(fd, text);
  return error ? sys::Error("write " + path + ": " + error.text()) : error;
}

// Gives the temporary file the owner (where permitted) and permission bits of the
// file it replaces, or those of a new file. Owner first: chown clears set-id bits.
sys::Error copyAttributes(int fd, const Target& target, const std::string& path) {
  if (!target.exists) {
    if (::fchmod(fd, kNewFileMode & ~currentUmask()) != 0) {
      return sys::fileError("write", path, errno);
    }
    return {};
  }
  if (::fchown(fd, target.status.st_uid, target.status.st_gid) != 0 && errno != EPERM) {
    return sys::fileError("write", path, errno);
  }
  if (::fchmod(fd, target.status.st_mode & 07777) != 0) {
    return sys::fileError("write", path, errno);
  }
  return {};
}

// Writes the new text to an open file: all of it at once, or piece by piece as it is
// produced. May run twice for one save (an in-place fallback after a failed rename).
using TextWriter = std::function<sys::Error(int fd, const std::string& path)>;

// Best effort: makes the rename itself durable.
void syncDirectory(const std::string& directory) {
  sys::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Rewrites the file where it is: for a directory that takes no new files, a file
// mounted over, and special files, which a rename would replace by a plain file.
sys::Error replaceInPlace(const std::string& path, const TextWriter& writeText) {
  std::unique_lock lock(inPlaceMutex);
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode));
  if (!fd) return sys::fileError("open", path, errno);
  sys::Error writeError = writeText(fd.get(), path);
  int closeError = fd.reset();
  if (writeError) return writeError;
  if (closeError) return sys::fileError("close", path, closeError);
  return {};
}

// Fills the temporary file and renames it over the target; on failure the
// temporary file goes and the target stays as it was.
sys::Error replaceByRename(TempFile& temp, const Target& target, const TextWriter& writeText,
                           const std::string& path) {
  if (sys::Error e = writeText(temp.fd.get(), path)) return e;
  if (::fsync(temp.fd.get()) != 0) return sys::fileError("write", path, errno);
  if (sys::Error e = copyAttributes(temp.fd.get(), target, path)) return e;
  if (int closeError = temp.fd.reset()) return sys::fileError("close", path, closeError);
  if (::rename(temp.name.c_str(), target.path.c_str()) != 0) {
    // A file mounted over (a container's bind mount) can't be renamed over.
    if (errno == EBUSY) return replaceInPlace(path, writeText);
    return sys::fileError("write", path, errno);
  }
  temp.name.clear();  // it is the target now
  syncDirectory(directoryOf(target.path));
  return {};
}

bool refusesNewFiles(int errorNumber) {
  return errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS;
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

sys::Error replaceFile(const std::string& path, const TextWriter& writeText) {
  std::lock_guard lock(saveMutex);
  sys::Result<Target> target = findTarget(path);
  if (!target.ok()) return target.error;
  if (target.value.exists && S_ISDIR(target.value.status.st_mode)) {
    return sys::fileError("open", path, EISDIR);
  }
  if (target.value.exists && !S_ISREG(target.value.status.st_mode)) {
    return replaceInPlace(path, writeText);
  }
  TempFile temp;
  if (int createError = createTempFile(target.value.path, temp)) {
    if (refusesNewFiles(createError)) return replaceInPlace(path, writeText);
    return sys::fileError("open", path, createError);
  }
  return replaceByRename(temp, target.value, writeText, path);
}

}  // namespace

sys::Error SaveConfig(const std::string& path, const json::Value& document) {
  std::string text;
  if (sys::Error e = json::writeIndented(document, text, "", "  ")) return e;
  return replaceFile(
      path, [&text](int fd, const std::string& where) { return writeAll(fd, text, where); });
}

sys::Error SaveConfig(const std::string& path, const json::CanonicalText& document) {
  if (!document.held()) return sys::Error("the configuration document was not read whole");
  return replaceFile(path, [&document](int fd, const std::string& where) {
    return document.writeIndented(
        "", "  ", [fd, &where](std::string_view piece) { return writeAll(fd, piece, where); });
  });
}

void removeTempFilesOfSavesInProgress() {
  std::lock_guard guard(liveTempMutex);
  for (const std::string& name : liveTempNames) ::unlink(name.c_str());
}

namespace {

// An empty temporary file changed this recently may be a save's between its creation
// and its lock.
constexpr std::chrono::seconds kNewTempFileAge{5};

bool isTempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * kTempNameBytes) return false;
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
  sys::Result<Target> target = findTarget(path);
  if (!target.ok()) return removed;
  std::string directory = directoryOf(target.value.path);
  std::string prefix = "." + baseOf(target.value.path).substr(0, kMaxTempBaseLength) + ".tmp-";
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
