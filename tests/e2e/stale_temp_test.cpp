// The real binary removes at start-up the temporary files that killed saves left beside
// its configuration, and nothing else: not a file a live save holds locked, not a name
// that only looks similar, not another kind of file, not another user's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/file_system.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

const std::string kSuffix = ".tmp-0123456789abcdef";

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line.substr(20));
  return result;
}

class StaleTempFiles : public ::testing::Test {
 protected:
  TempDir dir;

  void SetUp() override {
    ::mkdir((dir / "web").c_str(), 0755);
    writeFile(dir / "config.json", "{}");
  }

  // A temporary file as a killed save leaves it: not empty.
  void leave(const std::string& path) { writeFile(path, "{\"half\": "); }
};

TEST_F(StaleTempFiles, StaleOnesGoAndOnlyThose) {
  const std::string stale = dir / (".config.json" + kSuffix);
  const std::string other = dir / (".config.json.tmp-fedcba9876543210");
  leave(stale);
  leave(other);
  // Names a save of config.json never gives.
  std::vector<std::string> similar = {".config.json.tmp-0123456789abcde",
                                      ".config.json.tmp-0123456789abcdef0",
                                      ".config.json.tmp-0123456789ABCDEF",
                                      ".config.json.tmp-0123456789abcdeg",
                                      "config.json" + kSuffix,
                                      ".config.jso" + kSuffix,
                                      ".config.json.bak" + kSuffix,
                                      ".xconfig.json" + kSuffix,
                                      ".other.json" + kSuffix,
                                      ".config.json.tmp_0123456789abcdef",
                                      ".config.json.tmp-0123456789abcdef~",
                                      ".config.json" + kSuffix + ".tmp"};
  for (const std::string& name : similar) leave(dir / name);
  // The right name on other kinds of file.
  ::mkdir((dir / (".config.json.tmp-aaaaaaaaaaaaaaaa")).c_str(), 0755);
  ASSERT_EQ(::symlink("config.json", (dir / (".config.json.tmp-bbbbbbbbbbbbbbbb")).c_str()), 0);
  ::mkfifo((dir / (".config.json.tmp-cccccccccccccccc")).c_str(), 0644);

  auto server = ServerProcess::onFreePort(dir.path());
  ASSERT_TRUE(canConnect(server->port())) << server->log();
  EXPECT_FALSE(exists(stale));
  EXPECT_FALSE(exists(other));
  for (const std::string& name : similar) EXPECT_TRUE(exists(dir / name)) << name;
  for (const char* kind : {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"}) {
    EXPECT_TRUE(exists(dir / (std::string(".config.json.tmp-") + kind))) << kind;
  }
  EXPECT_EQ(readFile(dir / "config.json"), "{}");
  // One line for each file removed, after the start-up line.
  std::vector<std::string> logged = logLines(server->log());
  ASSERT_EQ(logged.size(), 3u) << server->log();
  std::sort(logged.begin() + 1, logged.end());
  EXPECT_EQ(logged[1], "removed stale temporary file ./.config.json" + kSuffix);
  EXPECT_EQ(logged[2], "removed stale temporary file ./.config.json.tmp-fedcba9876543210");
}

// A file locked the way a live save locks its own, by another process (this test), is
// left alone; once the lock is gone, the next start removes it.
TEST_F(StaleTempFiles, OneHeldByALiveSaveStays) {
  const std::string held = dir / (".config.json" + kSuffix);
  leave(held);
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  {
    auto server = ServerProcess::onFreePort(dir.path());
    ASSERT_TRUE(canConnect(server->port())) << server->log();
    EXPECT_TRUE(exists(held));
    EXPECT_EQ(logLines(server->log()).size(), 1u) << server->log();
  }
  ::close(fd);
  auto server = ServerProcess::onFreePort(dir.path());
  ASSERT_TRUE(canConnect(server->port())) << server->log();
  EXPECT_FALSE(exists(held));
}

// A save's own temporary file is locked from its creation: an empty one just made
// (which a save may not have locked yet) is spared as well.
TEST_F(StaleTempFiles, AnEmptyNewOneStays) {
  const std::string fresh = dir / (".config.json" + kSuffix);
  writeFile(fresh, "");
  auto server = ServerProcess::onFreePort(dir.path());
  ASSERT_TRUE(canConnect(server->port())) << server->log();
  EXPECT_TRUE(exists(fresh));
}

// The files beside the configuration as a save finds it: in its directory, and beside
// the target of a symbolic link rather than the link.
TEST_F(StaleTempFiles, BesideTheFileASaveReplaces) {
  std::filesystem::create_directories(dir / "etc/real");
  writeFile(dir / "etc/real/target.json", "{}");
  ASSERT_EQ(::symlink("real/target.json", (dir / "etc/link.json").c_str()), 0);
  const std::string beside = dir / ("etc/real/.target.json" + kSuffix);
  const std::string besideLink = dir / ("etc/.link.json" + kSuffix);
  const std::string inWorkingDirectory = dir / (".link.json" + kSuffix);
  for (const std::string& path : {beside, besideLink, inWorkingDirectory}) leave(path);
  auto server = ServerProcess::onFreePort(dir.path(), {"-config", "etc/link.json"});
  ASSERT_TRUE(canConnect(server->port())) << server->log();
  EXPECT_FALSE(exists(beside));
  EXPECT_TRUE(exists(besideLink));
  EXPECT_TRUE(exists(inWorkingDirectory));
  EXPECT_NE(server->log().find("removed stale temporary file etc/real/.target.json" + kSuffix),
            std::string::npos)
      << server->log();
}

// Another user's file of the right name is not this server's to remove.
TEST_F(StaleTempFiles, AnotherUsersStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string foreign = dir / (".config.json" + kSuffix);
  leave(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto server = ServerProcess::onFreePort(dir.path());
  ASSERT_TRUE(canConnect(server->port())) << server->log();
  EXPECT_TRUE(exists(foreign));
}

// A save held up in its fsync (strace delays the call) has its temporary file on disk;
// a second server started on the same configuration meanwhile leaves it alone, and the
// save completes.
TEST_F(StaleTempFiles, ALiveSaveOfAnotherServerIsNotTouched) {
  constexpr const char* kStrace = "/usr/bin/strace";
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is not installed";
  auto saving =
      ServerProcess::onFreePort(dir.path(), {}, {},
                                {kStrace, "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                                 "trace=fsync", "-e", "inject=fsync:delay_enter=3000000:when=1"});
  if (!canConnect(saving->port())) GTEST_SKIP() << "strace may not trace here: " << saving->log();
  RawClient client(saving->port());
  client.send("POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  auto tempFiles = [this] { return saveTemporaries(dir.path()); };
  std::vector<std::string> live;
  for (int i = 0; i < 300 && live.empty(); ++i) {
    live = tempFiles();
    if (live.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(live.size(), 1u) << "the save made no temporary file";
  {
    auto second = ServerProcess::onFreePort(dir.path());
    ASSERT_TRUE(canConnect(second->port())) << second->log();
    EXPECT_EQ(tempFiles(), live) << second->log();
    EXPECT_EQ(second->log().find("removed"), std::string::npos) << second->log();
  }
  auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(tempFiles(), std::vector<std::string>{});
}

// A save after the cleanup works as before and leaves no temporary file.
TEST_F(StaleTempFiles, SavesLeaveNone) {
  leave(dir / (".config.json" + kSuffix));
  auto server = ServerProcess::onFreePort(dir.path());
  RawClient client(server->port());
  client.send("POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(saveTemporaries(dir.path()), std::vector<std::string>{});
}

}  // namespace
