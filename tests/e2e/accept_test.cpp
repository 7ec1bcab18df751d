// Accepting when the server has no descriptor left: retry with growing pauses, recover.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/holdings.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

// More loops than a two-core machine has CPUs.
constexpr int kLoops = 8;
const std::string kLoopSetting = "CONFIG_SERVER_LOOPS=" + std::to_string(kLoops);

TEST(Accept, RunningOutOfDescriptorsIsRetriedWithGrowingPauses) {
  TempDir dir;
  std::uint16_t port = freePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  // Enough descriptors for the event loops, few enough to run out of.
  constexpr int kLimit = 256;
  ServerProcess server(dir.path(), {"-addr", address, "-allowed-hosts", "t"}, {kLoopSetting},
                       {"prlimit", "--nofile=" + std::to_string(kLimit)});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (canConnect(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }());

  // Hold connections until the server can't accept more, then a bit longer. Each has
  // begun a request, so none is idle: those would be closed to make room.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kLimit + 16; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    held.back()->send("GET /api/config HTTP/1.1\r\n");
  }
  auto retries = [&] {
    std::string log = server.log();
    std::regex line("http: Accept error: accept tcp " + address +
                    ": accept4: too many open files; retrying in (\\d+m?s)");
    std::vector<std::string> pauses;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      pauses.push_back((*it)[1]);
    }
    return pauses;
  };
  // Pauses double while failures follow one another; a descriptor freed meanwhile (the
  // probe connections above closing late) starts them again at 5ms, so look for a run.
  const std::vector<std::string> growing{"5ms", "10ms", "20ms", "40ms"};
  auto hasGrowingRun = [&](const std::vector<std::string>& pauses) {
    return std::search(pauses.begin(), pauses.end(), growing.begin(), growing.end()) !=
           pauses.end();
  };
  std::vector<std::string> pauses;
  for (int i = 0; i < 500 && !hasGrowingRun(pauses = retries()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(hasGrowingRun(pauses)) << server.log();

  // Descriptors free up: the server accepts again and answers.
  held.clear();
  std::optional<Response> answer;
  for (int i = 0; i < 100 && !answer && !server.wait(0); ++i) {
    RawClient client(port);
    client.send("GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n");
    answer = client.readResponse();
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(answer) << server.log();
  EXPECT_EQ(answer->status, 500);
  EXPECT_FALSE(server.wait(0));
}

std::string configRequest() { return "GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n"; }

// Without stall reports, whose timers would have every loop make its reactor at once.
const std::vector<std::string> kTightLimitSettings = {kLoopSetting,
                                                      "CONFIG_SERVER_STALL_REPORT_MS=0"};

// The event loops a server runs: one epoll descriptor each.
int reactorsOf(pid_t pid) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ignored;
    count += std::filesystem::read_symlink(entry.path(), ignored) == "anon_inode:[eventpoll]";
  }
  return count;
}

// The inodes of the machine's listening TCP sockets ("socket:[INODE]"), from
// /proc/net/tcp and tcp6 (state 0A).
std::set<std::string> listeningSockets() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> field;
      for (std::string f; fields >> f;) field.push_back(f);
      if (field.size() > 9 && field[3] == "0A") inodes.insert("socket:[" + field[9] + "]");
    }
  }
  return inodes;
}

// The connections each loop serves, from its epoll descriptor's list of watched
// descriptors (/proc/PID/fdinfo): the sockets it watches that do not listen. One count
// per loop.
std::vector<int> connectionsPerLoop(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::vector<std::set<int>> watched;
  for (const auto& entry : std::filesystem::directory_iterator(base + "/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) != "anon_inode:[eventpoll]") continue;
    std::ifstream info(base + "/fdinfo/" + entry.path().filename().string());
    std::set<int> fds;
    std::string word;
    while (info >> word) {
      int fd = -1;
      if (word == "tfd:" && info >> fd) fds.insert(fd);
    }
    watched.push_back(fds);
  }
  std::set<std::string> listening = listeningSockets();
  std::vector<int> counts;
  for (const auto& fds : watched) {
    int count = 0;
    for (int fd : fds) {
      std::error_code ignored;
      std::string target =
          std::filesystem::read_symlink(base + "/fd/" + std::to_string(fd), ignored).string();
      count += target.starts_with("socket:") && !listening.contains(target);
    }
    counts.push_back(count);
  }
  return counts;
}

// Keep-alive connections that arrive together are spread over the loops, none holding
// more than one and a half times the mean, nor more than two above it, whatever the
// order in which the loops run (loops that accept for themselves from a shared
// listener, each taking what it can, held 1 to 59 of 64 at 8 loops).
TEST(Accept, KeepAliveConnectionsSpreadOverTheLoops) {
  struct Case {
    int loops;
    int connections;
  } cases[] = {{8, 64}, {16, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections, " + std::to_string(c.loops) +
                 " loops");
    TempDir dir;
    auto server = ServerProcess::onFreePort(dir.path(), {},
                                            {"CONFIG_SERVER_LOOPS=" + std::to_string(c.loops)});
    ASSERT_FALSE(server->wait(0)) << server->log();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<RawClient>(server->port()));
      ASSERT_TRUE(clients.back()->send(configRequest())) << i;
    }
    for (auto& client : clients) ASSERT_TRUE(client->readResponse()) << server->log();
    std::vector<int> counts = connectionsPerLoop(server->pid());
    ASSERT_EQ(static_cast<int>(counts.size()), c.loops);
    int total = 0;
    for (int count : counts) total += count;
    EXPECT_EQ(total, c.connections);
    std::string spread;
    for (int count : counts) spread += std::to_string(count) + " ";
    int most = *std::max_element(counts.begin(), counts.end());
    EXPECT_LE(most * c.loops * 2, c.connections * 3) << spread;
    EXPECT_LE(most, c.connections / c.loops + 2) << spread;
  }
}

// Under a limit with room for the eight loops (the loops may take half of what is free,
// five descriptors each) and not much more, a flood of connections takes every
// descriptor; once the clients are gone, every loop serves again and the server holds
// what it held before.
TEST(Accept, EveryLoopServesAgainOnceDescriptorsAreFree) {
  constexpr int kLimit = 96;
  constexpr int kFlood = 100;
  TempDir dir;
  std::string nofile = "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit);
  auto server = ServerProcess::onFreePort(dir.path(), {}, kTightLimitSettings, {"prlimit", nofile});
  ASSERT_FALSE(server->wait(0)) << server->log();
  // The listening socket takes connections before the loops are made, so a slow start may
  // still be making them.
  EXPECT_TRUE(fake_programs::waitFor([&] { return reactorsOf(server->pid()) == kLoops; }))
      << reactorsOf(server->pid()) << " of " << kLoops;
  holdings::Holdings baseline = holdings::quiescent(server->pid());

  {
    // Each sends a request and begins the next, so that an answered one is not idle
    // (idle ones would give way to new clients) and keeps its descriptor.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<RawClient>(server->port()));
      flood.back()->send(configRequest() + "GET /api/config HTTP/1.1\r\n");
    }
    // The first few are answered, the rest wait in the queue while accepting fails.
    ASSERT_TRUE(flood.front()->readResponse()) << server->log();
    ASSERT_TRUE(fake_programs::waitFor([&] {
      return server->log().find("accept4: too many open files") != std::string::npos;
    })) << server->log();
  }

  // Consecutive connections go to consecutive loops: each loop answers.
  for (int i = 0; i < 2 * kLoops; ++i) {
    std::optional<Response> answer = askUntilAnswered(server->port(), *server);
    ASSERT_TRUE(answer) << "connection " << i << "\n" << server->log();
    EXPECT_EQ(answer->status, 500);
  }
  holdings::Holdings now = holdings::settle(server->pid(), baseline);
  EXPECT_EQ(now.descriptors, baseline.descriptors) << server->log();
  EXPECT_EQ(server->log().find("event loop"), std::string::npos) << server->log();
  EXPECT_FALSE(server->wait(0));
}

// A server started with the usual soft limit of 1024 serves thousands of connections at
// once: it runs with its hard limit.
TEST(Accept, ThousandsOfConnectionsUnderTheUsualSoftLimit) {
  constexpr int kConnections = 3000;
  constexpr rlim_t kSoftLimit = 1024;
  // The test's own connections, and a margin for what the test process holds anyway.
  constexpr rlim_t kNeeded = kConnections + 200;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kNeeded || holdings::raiseDescriptorLimit(kNeeded) < kNeeded) {
    GTEST_SKIP() << "hard descriptor limit " << own.rlim_max << " is below " << kNeeded;
  }
  TempDir dir;
  auto server = ServerProcess::onFreePort(
      dir.path(), {}, {},
      {"/bin/sh", "-c", "ulimit -Sn " + std::to_string(kSoftLimit) + " && exec \"$@\"", "sh"});
  ASSERT_FALSE(server->wait(0)) << server->log();
  std::string limits = readFile("/proc/" + std::to_string(server->pid()) + "/limits");
  std::smatch openFiles;
  ASSERT_TRUE(
      std::regex_search(limits, openFiles, std::regex("Max open files +([0-9]+) +([0-9]+)")))
      << limits;
  EXPECT_EQ(openFiles[1], openFiles[2]);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->send(configRequest())) << i;
  }
  // Bounded as a whole: a server that can't hold them all leaves the rest unanswered.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int answered = 0;
  for (auto& client : clients) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::optional<Response> answer = client->readResponse();
    answered += answer && answer->status == 500;
  }
  EXPECT_EQ(answered, kConnections) << server->log();
  EXPECT_GE(holdings::holdingsOf(server->pid()).descriptors, kConnections);
  EXPECT_EQ(server->log().find("Accept error"), std::string::npos) << server->log();
}

}  // namespace
