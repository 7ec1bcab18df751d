// Reads and writes past signals and short transfers, and random names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "platform/sys/sys.hpp"

namespace {

// A file in a fresh directory below TMPDIR (or /tmp), removed afterwards.
class TempFile {
 public:
  // Leaves the descriptor open with its position at the end of `content`, which matters to tests
  // that read through it.
  explicit TempFile(std::string_view content) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkstemp replaces the six X's in place, so `path_` then
    // holds the real name.
    path_ = std::string(base && *base ? base : "/tmp") + "/sys-io-XXXXXX";
    int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    fd_ = sys::UniqueFd(fd);
    EXPECT_FALSE(sys::writeAll(fd_.get(), content));
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  sys::UniqueFd fd_;
};

// Opens the file anew to read from offset 0, as the writer's own position is at the end. An error
// ends the loop just as end of file does, so it shows as missing text.
std::string readBack(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = sys::readSome(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(WriteAll, WritesEverythingAndReportsTheCause) {
  std::string big(300 * 1024, '\0');
  // The letters repeat every 26 bytes, and a 4096-byte block is 157 rounds and 14 letters over, so
  // a lost or swapped block breaks the pattern.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TempFile file(big);
  EXPECT_EQ(readBack(file.path()), big);

  // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
  sys::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  sys::Error error = sys::writeAll(full.get(), "x");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "no space left on device");

  // The descriptor is open but not for writing, which the kernel reports as EBADF, the same as for
  // a closed one.
  sys::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  error = sys::writeAll(readOnly.get(), "x");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "bad file descriptor");
  EXPECT_FALSE(sys::writeAll(readOnly.get(), ""));  // nothing to write: no call at all
}

TEST(PreadFull, WholeRangesShortEndsAndErrors) {
  TempFile file("0123456789");
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    std::string got;
    std::string error;  // empty: none
  } cases[] = {
      {0, 10, "0123456789", ""},
      {3, 4, "3456", ""},
      {0, 0, "", ""},
      {8, 5, "89", "file ended early"},
      {10, 1, "", "file ended early"},
      {1000, 3, "", "file ended early"},
  };
  for (const Case& c : cases) {
    std::string buffer(c.size, '\0');
    sys::Error error;
    // A short range reports both its bytes and an error: 5 bytes at offset 8 of the 10 give n = 2,
    // "89" and "file ended early". A range of size 0 is complete at once.
    std::size_t n = sys::preadFull(file.fd(), buffer.data(), c.size, c.offset, error);
    EXPECT_EQ(buffer.substr(0, n), c.got) << c.offset;
    EXPECT_EQ(error.text(), c.error) << c.offset;
    EXPECT_EQ(static_cast<bool>(error), !c.error.empty());
  }
  // A directory can be opened for reading but not read, so this reaches a real read error rather
  // than an early end.
  sys::UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  char byte;
  sys::Error error;
  EXPECT_EQ(sys::preadFull(directory.get(), &byte, 1, 0, error), 0u);
  EXPECT_EQ(error.text(), "is a directory");
  EXPECT_EQ(sys::preadSome(directory.get(), &byte, 1, 0), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST(PreadSome, ReadsAtTheOffsetWithoutMovingThePosition) {
  TempFile file("abcdef");
  char buffer[8];
  EXPECT_EQ(sys::preadSome(file.fd(), buffer, 3, 2), 3);
  EXPECT_EQ(std::string(buffer, 3), "cde");
  // Offset 6 is the end of the six bytes: 0 and no error.
  EXPECT_EQ(sys::preadSome(file.fd(), buffer, sizeof buffer, 6), 0);
  // The position is put at 1, then one byte is read at offset 4. Had that moved the position to 5,
  // the plain read after it would give 'f' instead of 'b'.
  ASSERT_EQ(::lseek(file.fd(), 1, SEEK_SET), 1);
  EXPECT_EQ(sys::preadSome(file.fd(), buffer, 1, 4), 1);
  EXPECT_EQ(sys::readSome(file.fd(), buffer, 1), 1);
  EXPECT_EQ(buffer[0], 'b');
}

// Atomic because the handler adds to it on the reading thread while the interrupting thread polls
// it.
std::atomic<int> signalsSeen{0};
void countSignal(int) { signalsSeen.fetch_add(1); }

TEST(ReadSome, ResumesAfterASignalInterruptsIt) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  sys::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // The signal must go to the thread that blocks in the read; one sent to the process could be
  // handled by the other thread and interrupt nothing.
  pthread_t reader = ::pthread_self();
  signalsSeen = 0;
  std::thread interrupter([&] {
    // Interrupts the blocked read a few times, then lets it have its byte.
    for (int i = 0; i < 20 && signalsSeen.load() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::pthread_kill(reader, SIGUSR1);
    }
    EXPECT_EQ(::write(writeEnd.get(), "z", 1), 1);
  });
  char byte = 0;
  ssize_t n = sys::readSome(readEnd.get(), &byte, 1);
  // Joined before the old handler is put back: a late SIGUSR1 under the default action would end
  // the test program.
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(byte, 'z');
  // How many signals land depends on timing, so only one is demanded.
  EXPECT_GE(signalsSeen.load(), 1);
}

TEST(RandomHex, LowercaseDigitsOfTheAskedLengthThatDiffer) {
  std::set<std::string> seen;
  // Zero bytes must give an empty string, in which the search for a foreign character finds
  // nothing either; 33 bytes give 66 digits.
  for (std::size_t bytes : {0u, 1u, 3u, 8u, 16u, 33u}) {
    std::string digits = sys::randomHex(bytes);
    EXPECT_EQ(digits.size(), 2 * bytes);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
  }
  // 1000 names make 499,500 pairs, so a chance repeat among 2^64 values has odds of about 3 in
  // 10^14.
  for (int i = 0; i < 1000; ++i) seen.insert(sys::randomHex(8));
  EXPECT_EQ(seen.size(), 1000u);  // 64 bits each: a repeat would mean no randomness
}

}  // namespace
