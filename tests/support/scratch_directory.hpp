// Helpers of the unit tests of files: a fresh directory per test, parts of a test run as
// another user or in a mount namespace of its own, and small file utilities.
#pragma once

#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

// A fresh directory per test, removed afterwards even when a test made it read-only.
class ScratchDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/scratch_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) ::chmod(entry.path().c_str(), 0700);
    }
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Root ignores permissions, so as root `body` runs in a child process as "nobody",
  // which then owns the test directory; the child's failures come back as its output.
  void runUnprivileged(const std::function<void()>& body) {
    if (::geteuid() != 0) return body();
    runInChild([&] {
      becomeNobody();
      body();
    });
  }

  // Runs `body` in a child process, whose changes to the process (user, mount namespace)
  // end with it; the child's failures come back as its output.
  void runInChild(const std::function<void()>& body) {
    EXPECT_EXIT(
        {
          ::testing::TestPartResultArray results;
          {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            body();
          }
          for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& r = results.GetTestPartResult(i);
            std::fprintf(stderr, "%s:%d: %s\n", r.file_name(), r.line_number(), r.message());
          }
          std::_Exit(results.size() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  // Names in the test directory, sorted: shows leftover temporary files.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(sub.empty() ? dir_ : path(sub))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;

 private:
  void becomeNobody() {
    constexpr uid_t kNobody = 65534;
    bool owned = ::lchown(dir_.c_str(), kNobody, kNobody) == 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      owned = owned && ::lchown(entry.path().c_str(), kNobody, kNobody) == 0;
    }
    if (!owned || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
        ::setuid(kNobody) != 0) {
      std::fprintf(stderr, "can't become nobody: %s\n", std::strerror(errno));
      std::_Exit(2);
    }
  }
};

inline void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Sets the file-creation mask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// Runs `body` with writes past `limit` bytes failing with EFBIG (SIGXFSZ ignored).
template <class Body>
void withFileSizeLimit(rlim_t limit, Body body) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  body();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
}

// Whether this process may make a mount namespace of its own and bind mount in it
// (root, and a container that permits it); tried in a child, which leaves ours alone.
inline bool canBindMountPrivately() {
  if (::geteuid() != 0) return false;
  pid_t child = ::fork();
  if (child == 0) {
    bool ok = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr) == 0;
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace testing_support
