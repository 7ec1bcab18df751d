// "/_ping" keeps one pool of remote connections for the whole server, whatever the number
// of event loops: client connections are dealt to the loops in turn, so pings in a row
// arrive on different loops.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "probe/fixture_server.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;
using probe_testing::always;
using probe_testing::Answer;
using probe_testing::FixtureServer;
using probe_testing::reply;

template <class Condition>
bool eventually(Condition condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class PingPoolTest : public ::testing::TestWithParam<int> {
 protected:
  void start(std::vector<std::string> env = {}) {
    env.push_back("CONFIG_SERVER_LOOPS=" + std::to_string(GetParam()));
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env.push_back(name);
    }
    server = ServerProcess::onFreePort(dir.path(), {}, env);
    ASSERT_TRUE(server->waitUntilListening()) << server->log();
  }

  // One ping on a client connection of its own.
  int ping(const FixtureServer& remote) {
    RawClient client(server->port());
    client.send("GET /_ping?bind=" + remote.hostPort() +
                " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto r = client.readResponse();
    return r ? r->status : 0;
  }

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
};

INSTANTIATE_TEST_SUITE_P(Loops, PingPoolTest, ::testing::Values(1, 2, 16));

TEST_P(PingPoolTest, PingsInARowShareOneRemoteConnection) {
  start();
  FixtureServer remote(always({reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive}));
  const int pings = 2 * GetParam() + 1;
  for (int i = 0; i < pings; ++i) ASSERT_EQ(ping(remote), 200) << i;
  EXPECT_EQ(remote.requestCount(), static_cast<std::size_t>(pings));
  EXPECT_EQ(remote.connectionCount(), 1u);
  EXPECT_EQ(server->unexpectedLog(), "");
}

TEST_P(PingPoolTest, ABurstLeavesTwoIdleConnections) {
  start();
  // Slow enough that the pings overlap, each on a remote connection of its own.
  FixtureServer remote(always({reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive, 150}));
  constexpr int kBurst = 24;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->send("GET /_ping?bind=" + remote.hostPort() +
                                     " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  }
  for (auto& client : clients) {
    auto r = client->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_GE(remote.mostAtOnce(), 3u);
  EXPECT_TRUE(eventually([&] { return remote.openCount() == 2; })) << remote.openCount();
  std::size_t before = remote.connectionCount();
  for (int i = 0; i < GetParam() + 1; ++i) ASSERT_EQ(ping(remote), 200);
  EXPECT_EQ(remote.connectionCount(), before) << "the two idle ones serve every loop";
}

TEST_P(PingPoolTest, AnIdleConnectionIsClosedAfterItsTime) {
  start({"CONFIG_SERVER_PROBE_IDLE_MS=300"});
  FixtureServer remote(always({reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive}));
  ASSERT_EQ(ping(remote), 200);
  EXPECT_EQ(remote.openCount(), 1u);
  EXPECT_TRUE(eventually([&] { return remote.openCount() == 0; })) << remote.openCount();
  ASSERT_EQ(ping(remote), 200);
  EXPECT_EQ(remote.connectionCount(), 2u);
}

}  // namespace
