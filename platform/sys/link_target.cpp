#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/sys/sys.hpp"

namespace sys {

namespace {

// The kernel's own bound on links followed in one lookup (ELOOP beyond it).
constexpr int kMaxLinkHops = 40;
// Room first offered to readlink(); it grows for longer targets.
constexpr std::size_t kFirstLinkRoom = 256;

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

// The kernel's fs.protected_symlinks rule, kept whatever the sysctl says, so that a save
// or a load through a link goes where a plain open could: in a sticky directory that
// others may write, a link is followed only when it belongs to this user or to the
// directory's owner. `link` is the link's lstat. Returns 0, or errno of the refusal.
int mayFollow(const std::string& path, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return 0;
  struct stat directory {};
  if (::stat(directoryOf(path).c_str(), &directory) != 0) return errno;
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((directory.st_mode & kShared) != kShared || directory.st_uid == link.st_uid) return 0;
  return EACCES;
}

}  // namespace

Result<LinkTarget> followLinks(const std::string& path) {
  Result<LinkTarget> result;
  LinkTarget& target = result.value;
  target.path = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    // Any failure here other than a link means "no file yet"; creating a file there
    // then reports the system's reason.
    if (::lstat(target.path.c_str(), &target.status) != 0) return result;
    if (!S_ISLNK(target.status.st_mode)) {
      target.exists = true;
      return result;
    }
    std::string next;
    int linkError = mayFollow(target.path, target.status);
    if (linkError == 0) linkError = readLinkTarget(target.path, next);
    if (linkError != 0) {
      result.error = fileError("open", path, linkError);
      return result;
    }
    bool relativeToLink = !next.starts_with('/') && target.path.find('/') != std::string::npos;
    target.path = relativeToLink ? directoryOf(target.path) + "/" + next : std::move(next);
  }
  result.error = fileError("open", path, ELOOP);
  return result;
}

}  // namespace sys
