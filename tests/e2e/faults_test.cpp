// Faults around the real binary: a disk that fills up during a save, a directory that
// takes no new files, a companion that floods its output, and a pkill that never ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/holdings.hpp"
#include "process/fake_programs.hpp"
#include "support/file_system.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/unprivileged_server.hpp"

namespace {

using namespace testing_support;
using fake_programs::childrenOf;
using fake_programs::waitFor;
using fake_programs::writeScript;

constexpr std::size_t kKiB = 1024;
// Room for the old configuration, not for the new one.
constexpr std::size_t kRoom = 64 * kKiB;
const std::string kOldConfig = "{\n  \"old\": \"configuration\"\n}";

Response ask(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  client.send(request);
  auto r = client.readResponse();
  EXPECT_TRUE(r) << request.substr(0, 60);
  return r ? *r : Response{};
}

// A document whose indented text is far larger than kRoom.
std::string largeDocument() {
  std::string body = "{";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) body += ",";
    body += "\"key" + std::to_string(i) + "\": \"" + std::string(100, 'v') + "\"";
  }
  return body + "}";
}

std::uint64_t ignoredSignals(const std::string& statusLine) {
  std::uint64_t mask = 0;
  std::size_t hex = statusLine.find_first_of("0123456789abcdef", statusLine.find(':'));
  if (hex != std::string::npos) {
    std::from_chars(statusLine.data() + hex, statusLine.data() + statusLine.size(), mask, 16);
  }
  return mask;
}

// ---- A full disk during a save -------------------------------------------------------

class FaultsDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "bin").c_str(), 0755);
    // The companion shows which signals it was started with ignored.
    writeScript(dir / "bin/zolveran",
                "exec /bin/grep '^SigIgn' /proc/self/status > " + dir / "companion-signals");
  }

  // Saves a document that doesn't fit beside `config` and checks that nothing changed.
  void expectFailedSaveChangesNothing(std::uint16_t port, const std::string& config,
                                      const std::string& expectedError) {
    Response saved = ask(port, post("/api/config", largeDocument()));
    EXPECT_EQ(saved.status, 500);
    EXPECT_EQ(saved.body, expectedError + "\n");
    EXPECT_EQ(readFile(config), kOldConfig);
    std::string directory = std::filesystem::path(config).parent_path();
    EXPECT_EQ(saveTemporaries(directory), std::vector<std::string>{});
    Response read = ask(port, get("/api/config"));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, kOldConfig);
    // A save that fits still works.
    EXPECT_EQ(ask(port, post("/api/config", "{\"small\": 1}")).status, 200);
    EXPECT_EQ(readFile(config), "{\n  \"small\": 1\n}");
  }

  TempDir dir;
};

// RLIMIT_FSIZE makes a write past the limit fail with EFBIG, and raise SIGXFSZ, whose
// default action would end the server.
TEST_F(FaultsDisk, AFileSizeLimitFailsTheSaveAndNothingElse) {
  writeFile(dir / "config.json", kOldConfig);
  auto server = ServerProcess::onFreePort(dir.path(), {}, {"PATH=" + dir / "bin"},
                                          {"prlimit", "--fsize=" + std::to_string(kRoom)});
  expectFailedSaveChangesNothing(server->port(), dir / "config.json",
                                 "write config.json: file too large");
  EXPECT_FALSE(server->wait(0)) << "the server ended: " << server->log();

  // Its children get SIGXFSZ (and SIGPIPE) back at their default action.
  EXPECT_EQ(ask(server->port(), post("/api/start", "")).status, 200);
  ASSERT_TRUE(waitFor([&] { return !readFile(dir / "companion-signals").empty(); }));
  std::uint64_t ignored = ignoredSignals(readFile(dir / "companion-signals"));
  EXPECT_EQ(ignored & fake_programs::signalBit(SIGXFSZ), 0u);
  EXPECT_EQ(ignored & fake_programs::signalBit(SIGPIPE), 0u);
  EXPECT_TRUE(fake_programs::waitUntilNoChildren(server->pid()));
}

// A real full file system: a small tmpfs, which only root may mount.
TEST_F(FaultsDisk, AFullFileSystemFailsTheSaveAndNothingElse) {
  SmallTmpfs small(dir / "small", kRoom);
  if (!small.mounted()) GTEST_SKIP() << small.whyNot();
  const std::string& mountPoint = small.path();

  std::string config = mountPoint + "/config.json";
  writeFile(config, kOldConfig);
  auto server = ServerProcess::onFreePort(dir.path(), {"-config", config});
  expectFailedSaveChangesNothing(server->port(), config,
                                 "write " + config + ": no space left on device");
  EXPECT_FALSE(server->wait(0)) << server->log();
}

// ---- A directory that takes no new files ---------------------------------------------

// The save can't create its temporary file beside the configuration, so it rewrites the
// file in place; a file that may not be written either fails with the reason.
TEST(FaultsReadOnly, ADirectoryWithoutNewFilesIsWrittenInPlace) {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is missing";
  }
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string configDir = dir / "etc";
  ::mkdir(configDir.c_str(), 0755);
  writeFile(configDir + "/config.json", kOldConfig);
  writeFile(configDir + "/locked.json", kOldConfig);
  // As root; else it fails, and the test goes on with the file as it is.
  if (::chown((configDir + "/config.json").c_str(), 65534, 65534) != 0) {
  }
  ::chmod((configDir + "/locked.json").c_str(), 0444);
  ::chmod(configDir.c_str(), 0555);
  struct Restore {
    std::string path;
    ~Restore() { ::chmod(path.c_str(), 0755); }
  } restore{configDir};

  {
    UnprivilegedServer server(dir, configDir + "/config.json");
    Response saved = ask(server.port(), post("/api/config", "{\"new\": [1, 2]}"));
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(readFile(configDir + "/config.json"), "{\n  \"new\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(saveTemporaries(configDir), std::vector<std::string>{});
    EXPECT_EQ(ask(server.port(), get("/api/config")).body, readFile(configDir + "/config.json"));
  }
  {
    UnprivilegedServer server(dir, configDir + "/locked.json");
    Response saved = ask(server.port(), post("/api/config", "{\"new\": 1}"));
    EXPECT_EQ(saved.status, 500);
    EXPECT_EQ(saved.body, "open " + configDir + "/locked.json: permission denied\n");
    EXPECT_EQ(readFile(configDir + "/locked.json"), kOldConfig);
  }
}

// ---- Companion programs that misbehave -----------------------------------------------

// A server with fake programs of the test's own as its whole PATH. Whatever it started
// is ended by pid at the end.
class FaultsCompanion : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "bin").c_str(), 0755);
    ::mkdir((dir / "web").c_str(), 0755);
    writeFile(dir / "web/page.txt", "page");
    writeFile(dir / "config.json", kOldConfig);
  }
  void TearDown() override {
    if (!server) return;
    fake_programs::killChildren(server->pid());
    EXPECT_TRUE(fake_programs::waitUntilNoChildren(server->pid()));
  }

  void startServer() {
    server = ServerProcess::onFreePort(dir.path(), {}, {"PATH=" + dir / "bin"});
    ASSERT_EQ(ask(server->port(), post("/api/config", kOldConfig)).status, 200);
    // The configuration file stays open from its first read on.
    ASSERT_EQ(ask(server->port(), get("/api/config")).status, 200);
    baseline = holdings::quiescent(server->pid());
  }

  // Normal requests of every kind are answered meanwhile.
  void expectServing() {
    EXPECT_EQ(ask(server->port(), get("/page.txt")).body, "page");
    EXPECT_EQ(ask(server->port(), get("/api/config")).status, 200);
    EXPECT_EQ(ask(server->port(), post("/api/config", "{\"during\": true}")).status, 200);
    EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"during\": true\n}");
  }

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  holdings::Holdings baseline;
};

// Its output goes to /dev/null, so however much it writes, nothing reaches the server.
TEST_F(FaultsCompanion, ACompanionFloodingItsOutputChangesNothing) {
  // 64 KiB writes to both streams for at most 20 s, unless ended sooner.
  writeScript(dir / "bin/zolveran",
              "block=$(/usr/bin/head -c 65536 /dev/zero | /usr/bin/tr '\\0' x)\n"
              "end=$(( $(/bin/date +%s) + 20 ))\n"
              "while [ $(/bin/date +%s) -lt $end ]; do\n"
              "  for i in 1 2 3 4 5 6 7 8 9 10; do echo \"$block\"; echo \"$block\" >&2; done\n"
              "done\n");
  startServer();
  EXPECT_EQ(ask(server->port(), post("/api/start", "")).status, 200);
  std::vector<fake_programs::Child> children;
  ASSERT_TRUE(waitFor([&] { return (children = childrenOf(server->pid())).size() == 1; }));
  std::string fds = "/proc/" + std::to_string(children[0].pid) + "/fd/";
  for (const char* stream : {"1", "2"}) {
    EXPECT_EQ(std::filesystem::read_symlink(fds + stream), "/dev/null");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expectServing();
  // The flood costs the server nothing: it holds one pidfd to collect the child, as for
  // each of the first 16 running children (the others are looked at on a timer), and no
  // thread more.
  holdings::Holdings running{baseline.threads, baseline.descriptors + 1, 1};
  holdings::Holdings now = holdings::settle(server->pid(), running);
  EXPECT_EQ(now, running) << "now " << now.text() << ", expected " << running.text();
  EXPECT_EQ(server->log().find("flood"), std::string::npos);

  // Ended from outside, it is collected.
  ::kill(children[0].pid, SIGKILL);
  EXPECT_TRUE(fake_programs::waitUntilNoChildren(server->pid()));
}

// /api/stop waits for pkill without a limit; a pkill that hangs holds its own request
// and nothing else.
TEST_F(FaultsCompanion, APkillThatNeverEndsBlocksOnlyItsOwnRequests) {
  writeScript(dir / "bin/pkill", "exec /bin/sleep 20");
  writeScript(dir / "bin/zolveran", "exec /bin/sleep 20");
  startServer();
  constexpr int kStops = 3;
  std::vector<std::unique_ptr<RawClient>> stops;
  for (int i = 0; i < kStops; ++i) {
    stops.push_back(std::make_unique<RawClient>(server->port()));
    stops.back()->send(post("/api/stop", ""));
  }
  ASSERT_TRUE(waitFor([&] { return childrenOf(server->pid()).size() == kStops; }));
  for (auto& stop : stops) EXPECT_TRUE(stop->quietFor(100));

  expectServing();
  EXPECT_EQ(ask(server->port(), post("/api/start", "")).status, 200);
  ASSERT_TRUE(waitFor([&] { return childrenOf(server->pid()).size() == kStops + 1; }));
  for (auto& stop : stops) EXPECT_TRUE(stop->quietFor(0));

  // Ended from outside, each pkill's request gets its answer.
  for (const fake_programs::Child& child : childrenOf(server->pid())) ::kill(child.pid, SIGKILL);
  for (auto& stop : stops) {
    auto reply = stop->readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "Failed to stop zolveran: signal: killed\n");
  }
  EXPECT_TRUE(fake_programs::waitUntilNoChildren(server->pid()));
  stops.clear();
  holdings::Holdings now = holdings::settle(server->pid(), baseline);
  EXPECT_EQ(now, baseline) << "now " << now.text() << ", before " << baseline.text();
}

}  // namespace
