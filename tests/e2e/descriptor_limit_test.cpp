// The real binary under small open-file limits: it starts with the loops the limit
// leaves room for, serves, retries accepting while descriptors are out, and stops
// gracefully.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "probe/fixture_server.hpp"
#include "process/fake_programs.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

// The smallest limit under which the server listens and serves one connection, with
// only the standard streams open at start: those three, the listener, one loop's
// reactor (three) and the connection.
constexpr int kSmallestServingLimit = 8;

// The loop counts to ask for: CONFIG_SERVER_LOOPS of this test's environment when it
// is set, else one loop and more than a limit of 32 leaves room for.
std::vector<std::string> requestedLoops() {
  const char* set = std::getenv("CONFIG_SERVER_LOOPS");
  if (set != nullptr && *set != '\0') return {set};
  return {"1", "16"};
}

// The limit that leaves the server `extra` free descriptors more than
// kSmallestServingLimit does without anything else open. Descriptors that this process
// passes on (a test runner's, opened without close-on-exec) take numbers below the
// limit too.
int limitFor(int extra) {
  int free = kSmallestServingLimit - 3 + extra;  // above the standard streams
  int limit = 3;
  for (; free > 0; ++limit) {
    int flags = ::fcntl(limit, F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC) != 0) --free;
  }
  return limit;
}

std::vector<std::string> underLimit(int limit) {
  std::string both = std::to_string(limit);
  return {"prlimit", "--nofile=" + both + ":" + both};
}

std::string configRequest() { return "GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n"; }

// The pauses of the logged accept retries, in order.
std::vector<std::string> acceptPauses(const ServerProcess& server, std::uint16_t port) {
  std::string log = server.log();
  std::regex line("http: Accept error: accept tcp 127\\.0\\.0\\.1:" + std::to_string(port) +
                  ": accept4: too many open files; retrying in (\\d+m?s)\n");
  std::vector<std::string> pauses;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    pauses.push_back((*it)[1]);
  }
  return pauses;
}

// Failures that follow one another double the pause; a descriptor freed meanwhile starts
// it again at 5ms, so a run is looked for.
bool hasGrowingRun(const std::vector<std::string>& pauses) {
  const std::vector<std::string> growing{"5ms", "10ms", "20ms", "40ms"};
  return std::search(pauses.begin(), pauses.end(), growing.begin(), growing.end()) != pauses.end();
}

// Still running: neither ended by itself nor killed by a signal.
void expectRunning(ServerProcess& server) {
  std::optional<int> ended = server.wait(0);
  EXPECT_FALSE(ended) << "ended with status " << *ended << ", raw " << server.rawStatus() << "\n"
                      << server.log();
}

// Under a limit of 32, whatever number of loops is asked for, the server starts with its
// start-up line alone (fewer loops are chosen silently, and the graceful stop needs no
// descriptor), answers, retries accepting with growing pauses while held connections
// take every descriptor, and answers again once they are gone.
TEST(DescriptorLimitTest, ServesUnderALimitOf32WhateverTheLoopsAskedFor) {
  constexpr int kLimit = 32;
  constexpr int kHeld = 2 * kLimit;
  for (const std::string& loops : requestedLoops()) {
    SCOPED_TRACE("CONFIG_SERVER_LOOPS=" + loops);
    TempDir dir;
    std::filesystem::create_directory(dir / "web");  // no warning about the web root
    auto server = ServerProcess::onFreePort(dir.path(), {}, {"CONFIG_SERVER_LOOPS=" + loops},
                                            underLimit(kLimit));
    ASSERT_TRUE(canConnect(server->port())) << server->log();
    std::optional<Response> first = askUntilAnswered(server->port(), *server);
    ASSERT_TRUE(first) << server->log();
    EXPECT_EQ(first->status, 500);
    EXPECT_TRUE(
        std::regex_match(server->log(), std::regex("[0-9/]{10} [0-9:]{8} Config server starting on "
                                                   "127\\.0\\.0\\.1:" +
                                                   std::to_string(server->port()) + "\n")))
        << server->log();

    {
      std::vector<std::unique_ptr<RawClient>> held;
      // Each has begun a request, so none is idle: those would be closed to make room.
      for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<RawClient>(server->port()));
        held.back()->send("GET /api/config HTTP/1.1\r\n");
      }
      EXPECT_TRUE(fake_programs::waitFor([&] {
        return hasGrowingRun(acceptPauses(*server, server->port()));
      })) << server->log();
      expectRunning(*server);
    }

    // Consecutive connections go to consecutive loops: every loop answers again.
    for (int i = 0; i < 16; ++i) {
      std::optional<Response> answer = askUntilAnswered(server->port(), *server);
      ASSERT_TRUE(answer) << "connection " << i << "\n" << server->log();
      EXPECT_EQ(answer->status, 500);
    }
    expectRunning(*server);
  }
}

// The descriptors the process holds now.
int openDescriptors(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// The probe makes its handles for the loops the server runs, not for those asked for:
// under a limit of 32, pings are answered and leave most descriptors free.
TEST(DescriptorLimitTest, PingsUnderALimitOf32UseTheLoopsThatRun) {
  constexpr int kLimit = 32;
  for (const std::string& loops : requestedLoops()) {
    SCOPED_TRACE("CONFIG_SERVER_LOOPS=" + loops);
    TempDir dir;
    probe_testing::FixtureServer remote(probe_testing::always(
        {probe_testing::reply("HTTP/1.1 200 OK"), probe_testing::Answer::Then::KeepAlive}));
    auto server = ServerProcess::onFreePort(
        dir.path(), {}, {"CONFIG_SERVER_LOOPS=" + loops, "HTTP_PROXY", "http_proxy"},
        underLimit(kLimit));
    ASSERT_TRUE(canConnect(server->port())) << server->log();
    for (int i = 0; i < 4; ++i) {
      RawClient client(server->port());
      ASSERT_TRUE(client.send("GET /_ping?bind=" + remote.hostPort() +
                              " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
      std::optional<Response> reply = client.readResponse();
      ASSERT_TRUE(reply) << server->log();
      EXPECT_EQ(reply->status, 200) << reply->body;
    }
    EXPECT_EQ(remote.connectionCount(), 1u);
    // The standard streams, the listener, three per loop for its reactor and two for its
    // curl handle, the pooled connection and a few the tests pass on: room is left.
    // Handles made for every loop asked for would take all but one or two.
    EXPECT_LE(openDescriptors(server->pid()), kLimit - 10) << server->log();
    expectRunning(*server);
  }
}

// Around the smallest limit that serves: below it the server starts but cannot accept
// (it listens and retries, or, without room for one loop, exits with status 1); from it
// on one connection is answered. It never dies by a signal.
TEST(DescriptorLimitTest, SmallestLimitThatServesOneConnection) {
  enum class Outcome { CannotStart, RetriesAccepting, Serves };
  struct Case {
    int limit;
    Outcome outcome;
  };
  // A reactor without its timerfd still runs (Asio then times with epoll_wait), so six
  // descriptors already make a loop.
  const Case cases[] = {{limitFor(-3), Outcome::CannotStart},
                        {limitFor(-2), Outcome::RetriesAccepting},
                        {limitFor(-1), Outcome::RetriesAccepting},
                        {limitFor(0), Outcome::Serves},
                        {limitFor(1), Outcome::Serves}};
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    TempDir dir;
    std::uint16_t port = freePort();
    std::string address = "127.0.0.1:" + std::to_string(port);
    ServerProcess server(dir.path(), {"-addr", address, "-allowed-hosts", "t"}, {},
                         underLimit(c.limit));
    if (c.outcome == Outcome::CannotStart) {
      std::optional<int> status = server.wait();
      ASSERT_TRUE(status) << server.log();
      EXPECT_TRUE(WIFEXITED(server.rawStatus())) << "raw status " << server.rawStatus();
      EXPECT_EQ(*status, 1);
      EXPECT_NE(server.log().find("Config server starting on " + address + "\n"), std::string::npos)
          << server.log();
      EXPECT_NE(server.log().find("http: cannot start event loop 0 of 1: too many open files\n"),
                std::string::npos)
          << server.log();
      continue;
    }
    ASSERT_TRUE(fake_programs::waitFor([&] { return canConnect(port) || server.wait(0); }));
    ASSERT_FALSE(server.wait(0)) << server.log();
    if (c.outcome == Outcome::Serves) {
      std::optional<Response> answer = askUntilAnswered(port, server);
      ASSERT_TRUE(answer) << server.log();
      EXPECT_EQ(answer->status, 500);
    } else {
      RawClient client(port);
      ASSERT_TRUE(client.send(configRequest()));
      EXPECT_TRUE(client.quietFor(500)) << server.log();
      EXPECT_TRUE(fake_programs::waitFor([&] { return hasGrowingRun(acceptPauses(server, port)); }))
          << server.log();
    }
    expectRunning(server);
  }
}

// The graceful stop needs no descriptor: at the smallest limit that serves, and at 32
// with the loops asked for, SIGTERM starts it (logged), and the process then ends by
// that signal, as without a handler, not by an abort.
TEST(DescriptorLimitTest, GracefulStopUnderSmallLimits) {
  for (int limit : {limitFor(0), 32}) {
    for (const std::string& loops : requestedLoops()) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", CONFIG_SERVER_LOOPS=" + loops);
      TempDir dir;
      auto server = ServerProcess::onFreePort(dir.path(), {}, {"CONFIG_SERVER_LOOPS=" + loops},
                                              underLimit(limit));
      ASSERT_TRUE(askUntilAnswered(server->port(), *server)) << server->log();
      ASSERT_TRUE(server->signal(SIGTERM));
      ASSERT_TRUE(server->wait()) << server->log();
      EXPECT_TRUE(WIFSIGNALED(server->rawStatus()) && WTERMSIG(server->rawStatus()) == SIGTERM)
          << "raw status " << server->rawStatus() << "\n"
          << server->log();
      EXPECT_NE(server->log().find("Config server stopping on signal SIGTERM\n"), std::string::npos)
          << server->log();
      EXPECT_EQ(server->log().find("graceful stop unavailable"), std::string::npos)
          << server->log();
    }
  }
}

// Without a thread for the stop signals (a process limit of one, for a user of its own),
// start-up says that a stop signal ends the process at once, and one does.
TEST(DescriptorLimitTest, GracefulStopUnavailableIsLoggedAndASignalEndsAtOnce) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << "needs root and " << kSetpriv << " to run the server as another user";
  }
  TempDir dir;
  // One loop: its thread is the main thread.
  auto server = ServerProcess::onFreePort(
      dir.path(), {}, {"CONFIG_SERVER_LOOPS=1"},
      {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "prlimit", "--nproc=1:1"});
  ASSERT_TRUE(canConnect(server->port())) << server->log();
  EXPECT_NE(server->log().find("warning: graceful stop unavailable: cannot start its thread: "
                               "resource temporarily unavailable; a stop signal ends the "
                               "process at once\n"),
            std::string::npos)
      << server->log();
  ASSERT_TRUE(server->signal(SIGTERM));
  ASSERT_TRUE(server->wait()) << server->log();
  EXPECT_TRUE(WIFSIGNALED(server->rawStatus()) && WTERMSIG(server->rawStatus()) == SIGTERM)
      << "raw status " << server->rawStatus() << "\n"
      << server->log();
  EXPECT_EQ(server->log().find("stopping"), std::string::npos) << server->log();
}

}  // namespace
