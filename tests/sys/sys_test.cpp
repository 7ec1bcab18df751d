#include "platform/sys/sys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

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
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}
