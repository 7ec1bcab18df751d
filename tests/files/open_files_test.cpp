// Regular files kept open between requests: what a request sees must be what opening
// the file anew would show, and the cache must stay bounded.
#include "platform/http/open_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/process.hpp"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// The bytes behind an opened file, read through its descriptor from the start.
std::string contentOf(const sys::OpenResult& opened) {
  // Asks for one byte more than the reported size, so a file longer than its st_size shows up as
  // an extra byte instead of being cut to fit. pread leaves the file offset alone, so a descriptor
  // can be read again from the start.
  std::string bytes(static_cast<std::size_t>(opened.info.st_size) + 1, '\0');
  ssize_t n = ::pread(opened.fd(), bytes.data(), bytes.size(), 0);
  // A failed read becomes an empty string, which then fails the comparison with the expected
  // content.
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

// The count includes the descriptor the directory iteration itself holds. That adds the same one
// to each call, so differences between two counts are still right.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Root opens any file whatever its mode, so as root `body` runs as "nobody" in a child.
void runUnprivileged(const std::function<void()>& body) {
  if (::geteuid() != 0) return body();
  // The group is changed before the user, since after setuid the process may no longer change its
  // group. Failures recorded in the child are not seen by the parent, so they are passed on
  // through the exit status.
  EXPECT_EXIT(
      {
        constexpr uid_t kNobody = 65534;
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(2);
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OpenFiles, EachOpenSeesTheFileAsItIsNow) {
  TempDir dir;
  const std::string name = dir / "file.txt";
  // One change to the file and what opening it afterwards must give; content matters only when no
  // error and no directory is expected.
  struct Step {
    std::string what;
    std::function<void()> change;
    int error;            // expected errno, or 0
    bool directory;       // expected a directory
    std::string content;  // expected bytes of a regular file
  };
  // The steps build on each other and must run in this order. "renamed over it" and "same length
  // now" are both 15 bytes, so the size alone can't reveal that change; truncating "grown in
  // place, longer" to 5 leaves "grown".
  const std::vector<Step> steps = {
      {"created", [&] { writeFile(name, "first"); }, 0, false, "first"},
      {"renamed over",
       [&] {
         // The rename puts a different file under the same name. A descriptor kept from the step
         // before would still read "first".
         writeFile(dir / "next", "renamed over it");
         ASSERT_EQ(::rename((dir / "next").c_str(), name.c_str()), 0);
       },
       0, false, "renamed over it"},
      {"same length in place", [&] { writeFile(name, "same length now"); }, 0, false,
       "same length now"},
      {"grown in place", [&] { writeFile(name, "grown in place, longer"); }, 0, false,
       "grown in place, longer"},
      {"truncated", [&] { ASSERT_EQ(::truncate(name.c_str(), 5), 0); }, 0, false, "grown"},
      {"removed", [&] { ASSERT_EQ(::unlink(name.c_str()), 0); }, ENOENT, false, ""},
      {"a directory", [&] { ASSERT_EQ(::mkdir(name.c_str(), 0755), 0); }, 0, true, ""},
      {"a link",
       [&] {
         // The previous step left a directory under this name, which has to go before the link can
         // be made.
         ASSERT_EQ(::rmdir(name.c_str()), 0);
         writeFile(dir / "target", "through a link");
         ASSERT_EQ(::symlink("target", name.c_str()), 0);
       },
       0, false, "through a link"},
      {"the link pointed elsewhere",
       [&] {
         // The path asked for stays the same and the old target is untouched; only where the link
         // leads changes.
         writeFile(dir / "other", "another target");
         ASSERT_EQ(::unlink(name.c_str()), 0);
         ASSERT_EQ(::symlink("other", name.c_str()), 0);
       },
       0, false, "another target"},
  };
  for (const Step& step : steps) {
    step.change();
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second may come from the cache
      sys::OpenResult opened = http::servedFiles().open(name);
      EXPECT_EQ(opened.error, step.error) << step.what;
      if (step.error) continue;
      EXPECT_EQ(S_ISDIR(opened.info.st_mode), step.directory) << step.what;
      if (!step.directory) {
        EXPECT_EQ(contentOf(opened), step.content) << step.what;
      }
    }
  }
}

TEST(OpenFiles, AFileMadeUnreadableIsRefused) {
  runUnprivileged([] {
    // The directory is made inside the body so that it belongs to the user the body runs as, who
    // may then create files and change modes in it.
    char pattern[] = "/tmp/open-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string name = dir + "/locked.txt";
    writeFile(name, "secret");
    EXPECT_EQ(contentOf(http::servedFiles().open(name)), "secret");
    ASSERT_EQ(::chmod(name.c_str(), 0), 0);
    // The mode change leaves the bytes alone, and a descriptor opened earlier could still read
    // them, so a kept file must not be served on that basis.
    EXPECT_EQ(http::servedFiles().open(name).error, EACCES);
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    EXPECT_EQ(contentOf(http::servedFiles().open(name)), "secret");
    std::filesystem::remove_all(dir);
  });
}

TEST(OpenFiles, TheCacheIsBoundedAndAFileInUseOutlivesItsEviction) {
  TempDir dir;
  writeFile(dir / "first", "the first file");
  // Opened before the count is taken, so the descriptor held here is already part of "before".
  sys::OpenResult first = http::servedFiles().open(dir / "first");
  int before = openDescriptors();
  // Three times the limit forces evictions, and reading each file back catches an entry handed out
  // for the wrong name.
  for (std::size_t i = 0; i < 3 * http::kKeptFilesLimit; ++i) {
    std::string name = dir / ("f" + std::to_string(i));
    writeFile(name, std::to_string(i));
    ASSERT_EQ(contentOf(http::servedFiles().open(name)), std::to_string(i));
  }
  EXPECT_LE(http::servedFiles().size(), http::kKeptFilesLimit);
  EXPECT_LE(openDescriptors(), before + static_cast<int>(http::kKeptFilesLimit));
  EXPECT_EQ(contentOf(first), "the first file");  // evicted long ago, still open here
}

TEST(OpenFiles, KeptFilesGiveWayWhenDescriptorsRunOut) {
  TempDir dir;
  for (std::size_t i = 0; i < http::kKeptFilesLimit; ++i) {
    std::string name = dir / ("f" + std::to_string(i));
    writeFile(name, "x");
    ASSERT_FALSE(http::servedFiles().open(name).error);
  }
  writeFile(dir / "new", "opened with descriptors exhausted");
  // No descriptor free beyond those in use now: only letting kept files go makes room.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  rlimit tight = old;
  // The limit bounds descriptor numbers, so this leaves little room above those in use. Only the
  // soft limit is lowered, which lets the process raise it again afterwards.
  tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Takes the remaining descriptors until open fails, so the next open has none left.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  sys::OpenResult opened = http::servedFiles().open(dir / "new");
  // The fillers are closed and the limit restored before the result is checked, so that later
  // tests don't run short.
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(opened.error, 0);
  EXPECT_EQ(contentOf(opened), "opened with descriptors exhausted");
}

}  // namespace
