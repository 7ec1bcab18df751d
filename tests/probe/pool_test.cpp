// One pool of connections for every loop: probes started on different loops reuse each
// other's idle connections, and the process-wide bounds hold however many loops run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

#include "probe/fixture_server.hpp"
#include "probe/run_probe.hpp"

namespace {

using probe_testing::always;
using probe_testing::Answer;
using probe_testing::FixtureServer;
using probe_testing::Loops;
using probe_testing::reply;

std::string pingUrl(const FixtureServer& server) {
  return "http://" + server.hostPort() + "/_ping";
}

// Waits, bounded, until `condition` holds; its last value.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// This process's sockets connected to `port` on the loopback address.
int socketsTo(std::uint16_t port) {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (dirent* entry = ::readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    struct stat info {};
    if (entry->d_name[0] == '.' || fd == ::dirfd(fds) || ::fstat(fd, &info) != 0) continue;
    if (!S_ISSOCK(info.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      ++count;
    }
  }
  ::closedir(fds);
  return count;
}

class ProbePool : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Loops, ProbePool, ::testing::Values(1, 2, 16));

TEST_P(ProbePool, ProbesInARowFromEveryLoopShareOneConnection) {
  Loops loops(GetParam());
  probe::Client client{probe::Settings{}};
  FixtureServer remote(always({reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive}));
  // Each probe starts on the next loop: every one after the first finds the connection
  // that another loop holds.
  const std::size_t probes = 2 * GetParam() + 1;
  for (std::size_t i = 0; i < probes; ++i) {
    probe::ProbeResult outcome = loops.probeOn(i, client, pingUrl(remote));
    ASSERT_TRUE(outcome.ok()) << i << ": " << outcome.error.text();
    EXPECT_EQ(outcome.value.statusText, "200 OK");
  }
  EXPECT_EQ(remote.requestCount(), probes);
  EXPECT_EQ(remote.connectionCount(), 1u);
}

TEST_P(ProbePool, ARedirectChainAcrossRemotesReusesWhatAnyLoopHolds) {
  Loops loops(GetParam());
  probe::Client client{probe::Settings{}};
  FixtureServer target(always({reply("HTTP/1.1 200 Arrived"), Answer::Then::KeepAlive}));
  FixtureServer start(always({reply("HTTP/1.1 302 Found", "Location: " + pingUrl(target) + "\r\n"),
                              Answer::Then::KeepAlive}));
  for (std::size_t i = 0; i < 3 * GetParam(); ++i) {
    probe::ProbeResult outcome = loops.probeOn(i, client, pingUrl(start));
    ASSERT_TRUE(outcome.ok()) << i << ": " << outcome.error.text();
    EXPECT_EQ(outcome.value.statusText, "200 Arrived");
  }
  EXPECT_EQ(start.connectionCount(), 1u);
  EXPECT_EQ(target.connectionCount(), 1u);
}

TEST_P(ProbePool, ABurstLeavesTwoIdleConnectionsToADestination) {
  Loops loops(GetParam());
  probe::Client client{probe::Settings{}};
  // Slow enough that the probes overlap, each on a connection of its own.
  FixtureServer remote(always({reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive, 150}));
  constexpr std::size_t kBurst = 24;
  for (auto& outcome : loops.probeAll(client, std::vector<std::string>(kBurst, pingUrl(remote)))) {
    ASSERT_TRUE(outcome && outcome->ok());
  }
  EXPECT_GE(remote.mostAtOnce(), 3u) << "the burst needed more connections than the pool keeps";
  EXPECT_TRUE(eventually([&] { return remote.openCount() == probe::kMaxIdlePerDestination; }))
      << remote.openCount() << " open";
  EXPECT_TRUE(eventually([&] {
    return socketsTo(remote.port()) == static_cast<int>(probe::kMaxIdlePerDestination);
  })) << socketsTo(remote.port())
      << " sockets of this process";
  // The two that stayed serve the next probes, from any loop.
  std::size_t before = remote.connectionCount();
  for (std::size_t i = 0; i < GetParam() + 1; ++i) {
    ASSERT_TRUE(loops.probeOn(i, client, pingUrl(remote)).ok());
  }
  EXPECT_EQ(remote.connectionCount(), before);
}

TEST_P(ProbePool, AnIdleConnectionIsClosedAfterItsTime) {
  Loops loops(GetParam());
  probe::Settings settings;
  settings.idleLimit = std::chrono::milliseconds(300);
  probe::Client client(settings);
  FixtureServer remote(always({reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive}));
  ASSERT_TRUE(loops.probeOn(0, client, pingUrl(remote)).ok());
  EXPECT_EQ(remote.openCount(), 1u);
  // Closed for the remote, and its socket given back, with no other probe to prompt it.
  EXPECT_TRUE(eventually([&] { return remote.openCount() == 0; })) << remote.openCount();
  EXPECT_TRUE(eventually([&] { return socketsTo(remote.port()) == 0; }));
  // The next probe opens a new one, from any loop.
  ASSERT_TRUE(loops.probeOn(1, client, pingUrl(remote)).ok());
  EXPECT_EQ(remote.connectionCount(), 2u);
}

TEST(ProbePoolBound, AtMostTheProcessWideTotalStaysIdle) {
  // More destinations than the pool keeps connections for, each answered without a body.
  constexpr std::size_t kRemotes = probe::kMaxIdleConnections + 10;
  Loops loops(4);
  probe::Client client{probe::Settings{}};
  std::vector<std::unique_ptr<FixtureServer>> remotes;
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < kRemotes; ++i) {
    remotes.push_back(std::make_unique<FixtureServer>(
        always({reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive})));
    urls.push_back(pingUrl(*remotes.back()));
  }
  for (auto& outcome : loops.probeAll(client, urls)) ASSERT_TRUE(outcome && outcome->ok());
  auto open = [&remotes] {
    std::size_t total = 0;
    for (auto& remote : remotes) total += remote->openCount();
    return total;
  };
  EXPECT_TRUE(eventually([&] { return open() == probe::kMaxIdleConnections; })) << open();
}

}  // namespace
