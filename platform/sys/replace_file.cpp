#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/sys/sys.hpp"
#include "platform/sys/temp_file.hpp"

namespace sys {

namespace {

// Permission bits of a new file before the file-creation mask.
constexpr mode_t kNewFileMode = 0644;

// Gives the temporary file the owner (where permitted) and permission bits of the
// file it replaces, or those of a new file. Owner first: chown clears set-id bits.
Error copyAttributes(int fd, const LinkTarget& target, const std::string& path) {
  if (!target.exists) {
    if (::fchmod(fd, kNewFileMode & ~currentUmask()) != 0) return fileError("write", path, errno);
    return {};
  }
  if (::fchown(fd, target.status.st_uid, target.status.st_gid) != 0 && errno != EPERM) {
    return fileError("write", path, errno);
  }
  if (::fchmod(fd, target.status.st_mode & 07777) != 0) return fileError("write", path, errno);
  return {};
}

// Rewrites the file where it is: for a directory that takes no new files, a file
// mounted over, and special files, which a rename would replace by a plain file.
Error replaceInPlace(const std::string& path, const ContentWriter& write,
                     std::shared_mutex* inPlace) {
  std::unique_lock<std::shared_mutex> lock;
  if (inPlace) lock = std::unique_lock(*inPlace);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode));
  if (!fd) return fileError("open", path, errno);
  Error writeError = write(fd.get());
  int closeError = fd.reset();
  if (writeError) return writeError;
  if (closeError) return fileError("close", path, closeError);
  return {};
}

// Fills the temporary file and renames it over the target; on failure the temporary
// file goes and the target stays as it was.
Error replaceByRename(TempFile& temp, const LinkTarget& target, const std::string& path,
                      const ContentWriter& write, std::shared_mutex* inPlace) {
  if (Error e = write(temp.fd())) return e;
  if (::fsync(temp.fd()) != 0) return fileError("write", path, errno);
  if (Error e = copyAttributes(temp.fd(), target, path)) return e;
  if (int closeError = temp.close()) return fileError("close", path, closeError);
  if (::rename(temp.name().c_str(), target.path.c_str()) != 0) {
    // A file mounted over (a container's bind mount) can't be renamed over.
    if (errno == EBUSY) return replaceInPlace(path, write, inPlace);
    return fileError("write", path, errno);
  }
  temp.renamed();
  syncDirectory(directoryOf(target.path));
  return {};
}

// Whether a plain open for writing of the existing file would be allowed, as the kernel
// judges it (permission bits as this user, ACLs, read-only mounts, immutable files): a
// rename needs none of that. Opened without truncation and closed again, so the file
// stays as it was. `target` is a path with links followed; one that turned into a link
// since fails rather than be followed unchecked. Returns 0, or errno of the refusal.
int mayWrite(const LinkTarget& target) {
  UniqueFd fd(::open(target.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  return fd ? 0 : errno;
}

bool refusesNewFiles(int errorNumber) {
  return errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS;
}

}  // namespace

Error replaceFile(const std::string& path, const ContentWriter& write, std::shared_mutex* inPlace) {
  Result<LinkTarget> target = followLinks(path);
  if (!target.ok()) return target.error;
  if (target.value.exists && S_ISDIR(target.value.status.st_mode)) {
    return fileError("open", path, EISDIR);
  }
  if (target.value.exists && !S_ISREG(target.value.status.st_mode)) {
    return replaceInPlace(path, write, inPlace);
  }
  // A missing file needs no such check: the temporary file is created where it would be.
  if (target.value.exists) {
    if (int openError = mayWrite(target.value)) return fileError("open", path, openError);
  }
  TempFile temp;
  if (int createError = temp.create(target.value.path)) {
    if (refusesNewFiles(createError)) return replaceInPlace(path, write, inPlace);
    return fileError("open", path, createError);
  }
  return replaceByRename(temp, target.value, path, write, inPlace);
}

}  // namespace sys
