// Small operating-system helpers shared by every platform library: errors as values,
// the system's error descriptions, an owning file descriptor, reads and writes that
// survive signals and short transfers, and random names. kept_files.hpp adds files kept
// open between uses, for the file server and the configuration file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

}  // namespace sys
