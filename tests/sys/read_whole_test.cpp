// Files read whole: to the end whatever size they report, or to one byte past a limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/sys/sys.hpp"
#include "support/scratch_directory.hpp"

using testing_support::writeFile;

namespace {

class ReadWholeTest : public testing_support::ScratchDirectoryTest {
 protected:
  // Reads `name` with readWhole, with its status when `withStatus`.
  sys::Result<std::string> read(const std::string& name, bool withStatus,
                                std::size_t limit = SIZE_MAX) {
    sys::UniqueFd fd(::open(path(name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << name;
    if (!withStatus) return sys::readWhole(fd.get(), limit);
    struct stat status {};
    EXPECT_EQ(::fstat(fd.get(), &status), 0);
    return sys::readWhole(fd.get(), status, limit);
  }
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

TEST_F(ReadWholeTest, ReadsToTheEndOrOneBytePastTheLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    std::size_t got;
  } cases[] = {
      {0, SIZE_MAX, 0},
      {5, SIZE_MAX, 5},
      {3 * 64 * 1024 + 17, SIZE_MAX, 3 * 64 * 1024 + 17},
      {0, 0, 0},
      {1, 0, 1},
      {10, 10, 10},
      {11, 10, 11},
      {12, 10, 11},
      {200000, 100000, 100001},
      {64 * 1024, 64 * 1024, 64 * 1024},
      {64 * 1024 + 1, 64 * 1024, 64 * 1024 + 1},
  };
  for (const Case& c : cases) {
    const std::string content = pattern(c.size);
    writeFile(path("file"), content);
    for (bool withStatus : {false, true}) {
      SCOPED_TRACE(testing::Message() << "size " << c.size << ", limit " << c.limit
                                      << (withStatus ? ", with status" : ""));
      sys::Result<std::string> got = read("file", withStatus, c.limit);
      ASSERT_TRUE(got.ok()) << got.error.text();
      EXPECT_EQ(got.value, content.substr(0, c.got));
    }
  }
}

// A kept descriptor's position means nothing: with a status, a regular file is read
// from its start; without one, from where the descriptor stands (as a pipe is).
TEST_F(ReadWholeTest, WithAStatusAFileIsReadFromItsStart) {
  writeFile(path("file"), "0123456789");
  sys::UniqueFd fd(::open(path("file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
  struct stat status {};
  ASSERT_EQ(::fstat(fd.get(), &status), 0);
  EXPECT_EQ(sys::readWhole(fd.get(), status).value, "0123456789");
  EXPECT_EQ(sys::readWhole(fd.get()).value, "456789");
}

// The size a file reports is a hint: a file that grew since its status was taken, and
// files of /proc, which report 0, are still read to their end.
TEST_F(ReadWholeTest, TheReportedSizeIsOnlyAHint) {
  writeFile(path("file"), "short");
  sys::UniqueFd fd(::open(path("file").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat before {};
  ASSERT_EQ(::fstat(fd.get(), &before), 0);
  const std::string grown = pattern(100000);
  writeFile(path("file"), grown);
  EXPECT_EQ(sys::readWhole(fd.get(), before).value, grown);

  sys::UniqueFd proc(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  struct stat status {};
  ASSERT_EQ(::fstat(proc.get(), &status), 0);
  ASSERT_EQ(status.st_size, 0);
  sys::Result<std::string> got = sys::readWhole(proc.get(), status);
  ASSERT_TRUE(got.ok()) << got.error.text();
  EXPECT_NE(got.value.find("\nUmask:"), std::string::npos);
}

// A read that brings less than was asked for is no end on a pipe: the rest may come.
TEST_F(ReadWholeTest, APipeIsReadToItsEndAcrossShortReads) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  sys::UniqueFd readEnd(ends[0]);
  sys::UniqueFd writeEnd(ends[1]);
  ASSERT_FALSE(sys::writeAll(writeEnd.get(), "through "));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sys::writeAll(writeEnd.get(), "a pipe"));
    writeEnd.reset();
  });
  struct stat status {};
  ASSERT_EQ(::fstat(readEnd.get(), &status), 0);
  sys::Result<std::string> got = sys::readWhole(readEnd.get(), status);
  writer.join();
  EXPECT_EQ(got.value, "through a pipe");
}

TEST_F(ReadWholeTest, AFailedReadGivesTheCauseAndNoBytes) {
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  for (bool withStatus : {false, true}) {
    sys::Result<std::string> got = read("sub", withStatus);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error.text(), "is a directory");
    EXPECT_TRUE(got.value.empty());
  }
  EXPECT_EQ(sys::fileError("read", "dir/sub", sys::Error("is a directory")).text(),
            "read dir/sub: is a directory");
}

}  // namespace
