// Small operating-system helpers shared by every platform library: errors as values,
// the system's error descriptions, an owning file descriptor, reads and writes that
// survive signals and short transfers, random names, files read whole and files
// replaced whole. kept_files.hpp adds files kept open between uses, for the file server
// and the configuration file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace sys {

// A failure is its text; success is the absence of one. Operations return an Error
// (or a Result) instead of throwing across layers.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
};

// A value beside an error; the value is meaningful only when `error` is empty.
template <class T>
struct Result {
  T value{};
  Error error;

  bool ok() const { return !error; }
};

// The system's standard English description of an errno value, in lower case:
// "no such file or directory", "permission denied", "exec format error".
std::string errnoText(int errorNumber);

// "op path: description", the form of every failed file operation.
Error fileError(const char* operation, const std::string& path, int errorNumber);
// The same for a cause given alone (by readWhole, writeAll): "op path: cause".
Error fileError(const char* operation, const std::string& path, const Error& cause);

// Whether `now` (a fresh stat of a path) is the very file `then` described, unchanged
// since: the same inode, and the same status change time, which writing, truncating,
// chmod and chown all move. A descriptor opened when `then` was taken still reads what
// opening the path anew would.
inline bool unchangedSince(const struct stat& then, const struct stat& now) {
  return now.st_dev == then.st_dev && now.st_ino == then.st_ino &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// An owning argument of an awaited operation (a name, a list, a function object),
// handed over from a named local of the caller. g++ 12 mishandles temporaries that own
// memory inside co_await expressions, so operations awaited by handlers take their
// owning arguments through this type: it only refers to the caller's variable, and
// can't be made from a temporary, so the compiler refuses
// `co_await process::run("pkill", {"zolveran"})`. The operation moves the value out
// when it begins; the variable must live until then.
template <class T>
class HandOver {
  static_assert(!std::is_const_v<T>, "a const value can't be handed over");

 public:
  explicit HandOver(T& local) noexcept : local_(&local) {}
  HandOver(T&&) = delete;

  T take() const { return std::move(*local_); }

 private:
  T* local_;
};

//   std::string name = "pkill";
//   co_await process::run(sys::handOver(name), sys::handOver(args));
template <class T>
HandOver<T> handOver(T& local) noexcept {
  return HandOver<T>(local);
}
// A constant can't be moved from, and a temporary must be named first.
template <class T>
void handOver(const T&) = delete;

// Owns one file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`; returns close's errno or 0.
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

// One read or pread, repeated while a signal interrupts it: the bytes read (0 at the
// end of the file), or -1 with errno set.
ssize_t readSome(int fd, void* buffer, std::size_t size);
ssize_t preadSome(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Reads `size` bytes at `offset`, pread after pread, and returns how many arrived. Fewer
// come only with an error: the system's description of a failed read, or "file ended
// early" when the file ends first.
std::size_t preadFull(int fd, char* buffer, std::size_t size, std::uint64_t offset, Error& error);

// Writes all of `data`, past interruptions and partial writes. The error is the cause
// alone (the system's description, or "short write" for a write that made no progress),
// for the caller to put in context.
Error writeAll(int fd, std::string_view data);

// 2 * `bytes` lowercase hexadecimal digits drawn from the kernel's random source, for
// names that must not clash. Before that source is ready (early in boot) it never
// blocks: the digits then mix the clock, the process id and a counter, which keeps them
// distinct within the process but not unpredictable.
std::string randomHex(std::size_t bytes);

// ---- Whole files ----

// Reads `fd` from its position to the end of the file, and stops early once more than
// `limit` bytes are in: a value longer than `limit` (limit + 1 bytes) says the file is
// longer. The error is the cause alone (the system's description of a failed read), for
// the caller to put in context; the value is then empty.
Result<std::string> readWhole(int fd, std::size_t limit = SIZE_MAX);
// The same for a descriptor whose status is known. A regular file is read with pread
// from offset 0 (a kept descriptor has no meaningful position). The size it reports is
// only a hint, as the file may grow or report 0 (/proc); when it reports one, a short
// read is the end.
Result<std::string> readWhole(int fd, const struct stat& status, std::size_t limit = SIZE_MAX);

// The directory part of `path`: "." for a bare name, "/" for a name in the root.
std::string directoryOf(const std::string& path);

// The file a path names once symbolic links are followed, so that a file replaced
// through a link keeps the link. `exists` is false when nothing is there yet (also after
// any other failure of lstat, which creating the file then reports); `status` is the
// file's lstat.
struct LinkTarget {
  std::string path;  // a relative link target is taken from the link's own directory
  bool exists = false;
  struct stat status {};
};
// Follows at most 40 links, as the kernel does. A link's target is read whole however
// long it is. In a sticky directory that others may write (/tmp), a link is followed
// only when it belongs to this user or to the directory's owner: the kernel's
// fs.protected_symlinks rule, kept even where that setting is off, so that another user
// can't send a save or a load through a link of theirs. A refused link ("permission
// denied"), a link that can't be read, a target of PATH_MAX bytes or more and a longer
// chain fail as "open PATH: description" ("file name too long", "too many levels of
// symbolic links"), naming `path` as given.
Result<LinkTarget> followLinks(const std::string& path);

// The file-creation mask as it is now, read from /proc without setting it, which would
// race with files that other threads create meanwhile (only without /proc is it read by
// setting it, once).
mode_t currentUmask();

// Best effort: syncs `directory`, which makes a rename in it durable.
void syncDirectory(const std::string& directory);

// Writes a file's new content to `fd`, open for writing at the start of an empty file.
// Its errors are returned as they are, so they name the file themselves
// (fileError("write", path, cause)). It may run twice for one replacement, the second
// time in place after a rename the system refused, and must write the same again.
using ContentWriter = std::function<Error(int fd)>;

// Replaces the content of the file at `path` whole with what `write` writes; a
// symbolic link stays a link and its target is replaced (followLinks, with its rule for
// links in shared directories). The new content goes to a temporary file beside the
// target, 0600 while it is written, which is synced, given the target's owner (where
// permitted) and permission bits (a new file's are 0644 less the file-creation mask),
// renamed over the target, and the directory synced: a reader sees the old file or the
// new one whole, and a failure leaves the old one untouched and no temporary file.
//
// A rename needs no right to write the file itself, so a replacement is refused where a
// plain open for writing would be: an existing file is first opened for writing, without
// truncation, and closed again. A file this user may not write (mode 0444, unless root),
// one on a read-only mount and an immutable one fail with that open's error ("open PATH:
// permission denied") before anything is written.
//
// Where a rename can't serve, the file is rewritten in place (opened with truncation,
// then written), with `inPlace`, when given, held exclusively meanwhile, so that readers
// holding it shared never see a half-written file: a file mounted over (rename gives
// EBUSY), a directory that takes no new files (EACCES, EPERM, EROFS), a target that is
// not a regular file. A directory at the path fails with "open PATH: is a directory".
// Errors name `path` as given ("open PATH: ...", "write PATH: ...", "close PATH: ...").
// Replacements of one file must not overlap: the caller serialises them. Blocking.
Error replaceFile(const std::string& path, const ContentWriter& write,
                  std::shared_mutex* inPlace = nullptr);

// A replacement's temporary file is named tempNamePrefix(target) and kTempNameDigits
// random lower-case hex digits, in directoryOf(target), `target` being the path with
// links followed: ".config.json.tmp-0123456789abcdef" (the base name cut to 200 bytes,
// within NAME_MAX). While its replacement runs, the file holds an exclusive flock (best
// effort), so that a clean-up of files left by killed processes can tell a live one.
inline constexpr std::size_t kTempNameDigits = 16;
std::string tempNamePrefix(const std::string& target);

// For a process about to end before its replacements do: removes their temporary files,
// so that each of them fails and leaves the old file whole, as a kill would, but nothing
// behind. A replacement already renamed into place has no temporary file any more.
void removeTempFilesInProgress();

}  // namespace sys
