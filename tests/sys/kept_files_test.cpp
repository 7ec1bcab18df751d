// The rules a cache of kept files is given: its bound, its idle limit, what it keeps.
#include "platform/sys/kept_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// These tests open names in a temporary directory through a cache of descriptors, then check which
// descriptor comes back, what it reads and how many files stay kept. The rules built here set no
// idle limit unless a case passes one. Content is read through the returned descriptor rather than
// by name, so it shows which file was really opened even after the name has come to mean another.
sys::KeptFiles::Rules rules(std::size_t limit, sys::KeptFiles::Clock::duration idle =
                                                   sys::KeptFiles::Clock::duration::max()) {
  return {.limit = limit, .idleLimit = idle, .openFlags = O_RDONLY | O_CLOEXEC};
}

std::string contentOf(const sys::OpenResult& opened) {
  // One byte more than the reported size, so a file longer than its status says fails the
  // comparison: "first" reports 5, 6 are asked for and 5 come back.
  std::string bytes(static_cast<std::size_t>(opened.info.st_size) + 1, '\0');
  // Reading at offset 0 leaves the descriptor's position alone, which matters because several
  // results may share one descriptor.
  ssize_t n = ::pread(opened.fd(), bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

TEST(KeptFiles, AnUnchangedFileIsHandedOutAgainAndAChangedOneOpenedAnew) {
  TempDir dir;
  sys::KeptFiles files(rules(4));
  const std::string name = dir / "a";
  writeFile(name, "first");
  sys::OpenResult first = files.open(name);
  ASSERT_EQ(first.error, 0);
  sys::OpenResult again = files.open(name);
  EXPECT_EQ(again.descriptor, first.descriptor) << "an unchanged file is opened anew";
  writeFile(dir / "next", "renamed over");
  // The rename gives the name another inode; writing in place would instead change what `first`
  // reads.
  ASSERT_EQ(::rename((dir / "next").c_str(), name.c_str()), 0);
  sys::OpenResult renamed = files.open(name);
  EXPECT_NE(renamed.descriptor, first.descriptor);
  EXPECT_EQ(contentOf(renamed), "renamed over");
  EXPECT_EQ(contentOf(first), "first") << "a descriptor in use outlives its replacement";
  EXPECT_EQ(files.size(), 1u);
}

// A stat the caller has just taken decides in place of the cache's own: the one it
// shows is the file the descriptor must be.
TEST(KeptFiles, AStatGivenByTheCallerDecidesWhetherTheKeptOneServes) {
  TempDir dir;
  sys::KeptFiles files(rules(4));
  const std::string name = dir / "a";
  writeFile(name, "first");
  struct stat before {};
  ASSERT_EQ(::stat(name.c_str(), &before), 0);
  sys::OpenResult first = files.open(name, &before);
  ASSERT_EQ(first.error, 0);
  EXPECT_EQ(files.open(name, &before).descriptor, first.descriptor);
  writeFile(dir / "next", "renamed over");
  ASSERT_EQ(::rename((dir / "next").c_str(), name.c_str()), 0);
  struct stat after {};
  ASSERT_EQ(::stat(name.c_str(), &after), 0);
  sys::OpenResult renamed = files.open(name, &after);
  EXPECT_NE(renamed.descriptor, first.descriptor);
  EXPECT_EQ(contentOf(renamed), "renamed over");
  EXPECT_EQ(renamed.info.st_ino, after.st_ino);
}

TEST(KeptFiles, OnlyRegularFilesAreKept) {
  TempDir dir;
  sys::KeptFiles files(rules(4));
  sys::OpenResult directory = files.open(dir.path());
  ASSERT_EQ(directory.error, 0);
  EXPECT_TRUE(S_ISDIR(directory.info.st_mode));
  EXPECT_EQ(files.open(dir / "missing").error, ENOENT);
  EXPECT_EQ(files.size(), 0u);
}

TEST(KeptFiles, TheLimitAndTheIdleLimitBoundWhatIsKept) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) writeFile(dir / name, name);
  struct Case {
    sys::KeptFiles::Rules rules;
    // Without an idle limit this is the smaller of the limit and 3.
    std::size_t keptAfterThree;
  } cases[] = {
      {rules(1), 1},
      {rules(2), 2},
      {rules(8), 3},
      {rules(8, std::chrono::milliseconds(1)), 1},  // each open waits past the idle limit
      {rules(0), 0},
  };
  for (const Case& c : cases) {
    sys::KeptFiles files(c.rules);
    bool idle = c.rules.idleLimit != sys::KeptFiles::Clock::duration::max();
    for (const char* name : {"a", "b", "c"}) {
      // 5 ms exceeds the 1 ms idle limit, so "a" and "b" have expired by the time "c" is opened
      // and 1 file remains.
      if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(contentOf(files.open(dir / name)), name);
    }
    EXPECT_EQ(files.size(), c.keptAfterThree) << "limit " << c.rules.limit;
    files.forget(dir / "c");
    // "c" was opened last, so it is among the kept files unless the limit is 0; that case is split
    // off because 0 - 1 would wrap around.
    EXPECT_EQ(files.size(), c.keptAfterThree == 0 ? 0 : c.keptAfterThree - 1);
    // True only if something was left to drop: at limit 2 one file remains after "c" is forgotten,
    // at limit 1 none.
    EXPECT_EQ(files.clear(), c.keptAfterThree > 1);
    EXPECT_EQ(files.size(), 0u);
  }
}

}  // namespace
