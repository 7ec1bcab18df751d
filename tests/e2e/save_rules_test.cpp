// "/api/config" obeys what a plain open of the configured path would: a link that another
// user put in a shared sticky directory is not followed, and a file the server may not
// write is not replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/fake_programs.hpp"
#include "support/file_system.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/unprivileged_server.hpp"

namespace {

using namespace testing_support;

constexpr uid_t kNobody = 65534;
// Owns the shared directory: neither the server's user nor the other link owner.
constexpr uid_t kDirectoryOwner = 4321;

Response ask(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  client.send(request);
  auto r = client.readResponse();
  EXPECT_TRUE(r) << request.substr(0, 60);
  return r ? *r : Response{};
}

// In a sticky directory that others may write (here owned by a third user), the server
// follows only its own links and those of the directory's owner, as the kernel's
// fs.protected_symlinks rule says, even on a machine where that setting is off. The
// server runs as root, whom the rule binds as well.
TEST(SaveRules, LinksInASharedStickyDirectoryAreFollowedOnlyWhenTheRuleAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users can only be made as root";
  TempDir dir;
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chown(shared.c_str(), kDirectoryOwner, kDirectoryOwner), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string link = shared + "/config.json";
  auto server = ServerProcess::onFreePort(dir.path(), {"-config", "shared/config.json"});
  const std::string refused = "open shared/config.json: permission denied\n";

  struct Case {
    std::string what;
    uid_t owner;
    std::string pointsTo;
    bool followed;
  } cases[] = {
      {"another user's link", kNobody, "../target.json", false},
      {"the server's own link", ::geteuid(), "../target.json", true},
      {"the directory owner's link", kDirectoryOwner, "../target.json", true},
      {"another user's link to nothing", kNobody, "../created.json", false},
      {"another user's link, a second time", kNobody, "../target.json", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "target.json", "previous");
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(c.pointsTo.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.owner, c.owner), 0);

    Response read = ask(server->port(), get("/api/config"));
    EXPECT_EQ(read.status, c.followed ? 200 : 500);
    EXPECT_EQ(read.body, c.followed ? "previous" : refused);
    std::string body = "{\"round\": " + std::to_string(++round) + "}";
    Response saved = ask(server->port(), post("/api/config", body));
    EXPECT_EQ(saved.status, c.followed ? 200 : 500);
    EXPECT_EQ(saved.body, c.followed ? "" : refused);
    EXPECT_EQ(readFile(dir / "target.json"),
              c.followed ? "{\n  \"round\": " + std::to_string(round) + "\n}" : "previous");

    EXPECT_EQ(std::filesystem::read_symlink(link).string(), c.pointsTo) << "the link stays";
    EXPECT_FALSE(std::filesystem::exists(dir / "created.json"));
    EXPECT_EQ(saveTemporaries(shared), std::vector<std::string>{});
    EXPECT_EQ(saveTemporaries(dir.path()), std::vector<std::string>{});
  }
}

// chmod 444 freezes the configuration for a server that is not root, as it would a
// plain open for writing; reading goes on. Root may still write it, and the save keeps
// its mode.
TEST(SaveRules, AFileTheServerMayNotWriteIsNotReplaced) {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is missing";
  }
  const std::string kFrozen = "{\n  \"frozen\": true\n}";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string configDir = dir / "etc";
  ASSERT_EQ(::mkdir(configDir.c_str(), 0755), 0);
  const std::string config = configDir + "/config.json";
  writeFile(config, kFrozen);
  ASSERT_EQ(::chmod(config.c_str(), 0444), 0);
  if (::geteuid() == 0) {
    // The directory takes new files from the server: only the file's mode stops a save.
    ASSERT_EQ(::chown(configDir.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
  }
  {
    UnprivilegedServer server(dir, configDir, "config.json");
    ASSERT_TRUE(server.listening());
    Response saved = ask(server.port(), post("/api/config", "{\"thawed\": true}"));
    EXPECT_EQ(saved.status, 500);
    EXPECT_EQ(saved.body, "open config.json: permission denied\n");
    EXPECT_EQ(readFile(config), kFrozen);
    EXPECT_EQ(saveTemporaries(configDir), std::vector<std::string>{});
    Response read = ask(server.port(), get("/api/config"));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, kFrozen);
  }
  if (::geteuid() != 0) return;
  auto root = ServerProcess::onFreePort(configDir, {"-config", "config.json"});
  Response saved = ask(root->port(), post("/api/config", "{\"thawed\": true}"));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(readFile(config), "{\n  \"thawed\": true\n}");
  struct stat status {};
  ASSERT_EQ(::stat(config.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0444u);
  EXPECT_EQ(status.st_uid, kNobody);
}

}  // namespace
