// Looking a program name up on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/process/process.hpp"
#include "process/fake_programs.hpp"

namespace {

using fake_programs::replaceAll;
using fake_programs::writeScript;
using testing_support::TempDir;

const std::string kNotFound = "executable file not found in $PATH";
const std::string kRelative = "cannot run executable found relative to current directory";

// Runs in a directory laid out for lookups, with PATH and the working directory put
// back afterwards.
class ProcessResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    for (const char* sub :
         {"abs", "abs2", "dir", "dir/zolveran", "plain", "link", "dangling", "empty", "sub"}) {
      ::mkdir((dir / sub).c_str(), 0755);
    }
    writeScript(dir / "zolveran", "exit 0");
    writeScript(dir / "abs/zolveran", "exit 0");
    writeScript(dir / "abs2/zolveran", "exit 0");
    writeScript(dir / "sub/zolveran", "exit 0");
    writeScript(dir / "plain/zolveran", "exit 0", 0644);
    ASSERT_EQ(::symlink((dir / "abs/zolveran").c_str(), (dir / "link/zolveran").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling/zolveran").c_str()), 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  }
  void TearDown() override {
    if (savedPath_) {
      ::setenv("PATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    EXPECT_EQ(::chdir(savedCwd_.c_str()), 0);
  }

  TempDir dir;

 private:
  std::optional<std::string> savedPath_;
  std::string savedCwd_;
};

TEST_F(ProcessResolve, SearchPathTable) {
  struct Case {
    std::optional<std::string> path;  // "{R}" is the test directory; nullopt: unset
    std::string found;                // the file to execute, or...
    std::string cause;                // ...the failure's cause
  } cases[] = {
      {"{R}/abs", "{R}/abs/zolveran", ""},
      {"{R}/empty:{R}/abs2:{R}/abs", "{R}/abs2/zolveran", ""},
      // A directory, a file nobody may execute, a dangling link, a missing entry.
      {"{R}/dir:{R}/plain:{R}/dangling:{R}/missing:{R}/abs", "{R}/abs/zolveran", ""},
      // A link is followed for the check; the candidate stays the path found.
      {"{R}/link", "{R}/link/zolveran", ""},
      // Candidates are cleaned as text.
      {"{R}//abs/./../abs/", "{R}/abs/zolveran", ""},
      {"/..{R}/abs", "{R}/abs/zolveran", ""},
      {"{R}/abs:.", "{R}/abs/zolveran", ""},
      // The first match ends the search, though a later entry is absolute.
      {".:{R}/abs", "", kRelative},
      {":{R}/abs", "", kRelative},
      {"{R}/empty::{R}/abs", "", kRelative},
      {"{R}/empty:", "", kRelative},
      {"sub:{R}/abs", "", kRelative},
      {"./sub/../sub/:{R}/abs", "", kRelative},
      {"{R}/empty", "", kNotFound},
      {"{R}/dir:{R}/plain", "", kNotFound},
      // No entries at all: "." is not implied, though ./zolveran exists.
      {"", "", kNotFound},
      {std::nullopt, "", kNotFound},
  };
  for (const Case& c : cases) {
    std::string path = c.path ? replaceAll(*c.path, "{R}", dir.path()) : "(unset)";
    if (c.path) {
      ::setenv("PATH", path.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    sys::Result<std::string> resolved = process::resolve("zolveran");
    if (c.cause.empty()) {
      EXPECT_TRUE(resolved.ok()) << path << ": " << resolved.error.text();
      EXPECT_EQ(resolved.value, replaceAll(c.found, "{R}", dir.path())) << path;
    } else {
      EXPECT_EQ(resolved.error.text(), "exec: \"zolveran\": " + c.cause) << path;
    }
  }
}

TEST_F(ProcessResolve, NamesWithASlashAreNotLookedUp) {
  ::setenv("PATH", (dir / "abs").c_str(), 1);
  for (std::string name : {"./zolveran", "abs/zolveran", "/no/such/program", "sub/"}) {
    sys::Result<std::string> resolved = process::resolve(name);
    EXPECT_TRUE(resolved.ok()) << name;
    EXPECT_EQ(resolved.value, name);
  }
}

TEST_F(ProcessResolve, EmptyNameFails) {
  ::setenv("PATH", (std::string(".:") + dir.path()).c_str(), 1);
  EXPECT_EQ(process::resolve("").error.text(), "exec: no command");
}

TEST_F(ProcessResolve, OtherNamesAreQuotedInTheirFailure) {
  ::setenv("PATH", (dir / "abs").c_str(), 1);
  EXPECT_EQ(process::resolve("pkill").error.text(), "exec: \"pkill\": " + kNotFound);
}

}  // namespace
