/*
 * Checks error texts, descriptor ownership and the handing over of arguments. Errno values become
 * lower-case descriptions, which a file error puts after its operation and path. Ownership is
 * followed through a move until the kernel no longer knows the descriptor. The hand-over rules are
 * mostly static assertions, so breaking one stops the build.
 */
#include "platform/sys/sys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <utility>

TEST(ErrnoText, StandardDescriptionsInLowerCase) {
  EXPECT_EQ(sys::errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(sys::errnoText(EACCES), "permission denied");
  EXPECT_EQ(sys::errnoText(EISDIR), "is a directory");
  EXPECT_EQ(sys::errnoText(ENOSPC), "no space left on device");
  EXPECT_EQ(sys::errnoText(EROFS), "read-only file system");
  EXPECT_EQ(sys::errnoText(ENOEXEC), "exec format error");
}

TEST(FileError, OperationPathAndDescription) {
  sys::Error e = sys::fileError("open", "dir/config.json", ENOENT);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "open dir/config.json: no such file or directory");
  EXPECT_FALSE(sys::Error());
}

TEST(UniqueFd, ClosesOnceAndReleases) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    sys::UniqueFd owner(fd);
    sys::UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), fd);
  }
  // Both owners are gone here, and F_GETFD on a closed number fails with EBADF. Opening anything
  // before this check could reuse the number and make it fail.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Owning arguments of awaited operations come from named variables only: a temporary
// in a co_await expression is refused at compile time.
template <class T>
concept CanHandOver = requires(T&& value) {
  // For std::string& the reference collapses and an lvalue is forwarded; plain std::string is
  // forwarded as an rvalue, like a temporary.
  sys::handOver(std::forward<T>(value));
};
static_assert(CanHandOver<std::string&>);
static_assert(!CanHandOver<std::string>);
static_assert(!CanHandOver<const std::string&>);
static_assert(!std::is_constructible_v<sys::HandOver<std::string>, std::string&&>);
static_assert(!std::is_constructible_v<sys::HandOver<std::string>, const char*>);
static_assert(std::is_trivially_destructible_v<sys::HandOver<std::string>>,
              "a hand-over owns nothing, so it is safe as a temporary itself");

TEST(HandOver, TheOperationTakesTheValueOutOfTheVariable) {
  std::string name = "a name too long to be kept in place by any string";
  // The result still refers to name, which must outlive it until take().
  sys::HandOver<std::string> handed = sys::handOver(name);
  EXPECT_EQ(name, "a name too long to be kept in place by any string") << "nothing moves early";
  EXPECT_EQ(handed.take(), "a name too long to be kept in place by any string");
  EXPECT_TRUE(name.empty());
}
