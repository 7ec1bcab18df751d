// Descriptors running short under many idle connections (keep-alive ones, and those that
// never sent a byte): the server closes the longest idle ones rather than stop
// answering, and leaves requests in progress be.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

constexpr int kLimit = 128;
// Far more connections than the limit holds.
constexpr int kIdle = 2 * kLimit;
constexpr int kInRequest = 4;
// A reply that comes at all comes at once; a server out of descriptors never answers.
constexpr int kReplyMs = 3000;

std::string configRequest() { return "GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n"; }

// The configuration file's contents: its read needs a descriptor of its own, which a
// server that ran out of them answers with 500.
bool answered(RawClient& client) {
  std::optional<Response> reply;
  if (!client.send(configRequest())) return false;
  while (!reply && client.fill(kReplyMs)) reply = client.readResponse();
  return reply && reply->status == 200;
}

TEST(DescriptorReserve, IdleConnectionsGiveWayToNewClientsOldestFirst) {
  TempDir dir;
  writeFile(dir / "config.json", "{}\n");
  std::string both = std::to_string(kLimit);
  auto server = ServerProcess::onFreePort(dir.path(), {}, {"CONFIG_SERVER_LOOPS=2"},
                                          {"prlimit", "--nofile=" + both + ":" + both});
  ASSERT_FALSE(server->wait(0)) << server->log();

  // Requests in progress: a header block begun on a fresh connection, and one begun
  // after a first reply.
  std::vector<std::unique_ptr<RawClient>> inRequest;
  for (int i = 0; i < kInRequest; ++i) {
    inRequest.push_back(std::make_unique<RawClient>(server->port()));
    if (i % 2 == 1) {
      ASSERT_TRUE(answered(*inRequest.back())) << server->log();
    }
    ASSERT_TRUE(inRequest.back()->send("GET /api/config HTTP/1.1\r\n"));
  }

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(answered(*idle.back())) << "connection " << i << "\n" << server->log();
  }

  // A new client is answered at once, and so is the newest idle one.
  RawClient fresh(server->port());
  EXPECT_TRUE(answered(fresh)) << server->log();
  EXPECT_TRUE(answered(*idle.back())) << server->log();
  // The longest idle gave way.
  EXPECT_TRUE(idle.front()->serverClosed(kReplyMs)) << server->log();
  // Nothing waited: no accept was retried.
  EXPECT_EQ(server->log().find("Accept error"), std::string::npos) << server->log();

  for (auto& client : inRequest) {
    ASSERT_TRUE(client->send("Host: t\r\n\r\n"));
    std::optional<Response> reply = client->readResponse();
    ASSERT_TRUE(reply) << server->log();
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_FALSE(server->wait(0));
}

// The loops the server runs: CONFIG_SERVER_LOOPS of this test's environment, else one
// per CPU this process may use, as the server counts them.
int loopCount() {
  if (const char* set = std::getenv("CONFIG_SERVER_LOOPS"); set != nullptr && *set != '\0') {
    return std::max(1, std::atoi(set));
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

// Whether the server has closed the connection: its end of stream is waiting.
bool closedByServer(const RawClient* client) {
  pollfd p{client->fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(client->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Connections are dealt to the loops in turn, so the k-th connection opened shares its
// loop with every L-th one. The old idle connections sit on the first half of the
// loops and the newer ones on the others (at one loop, every other connection is old):
// a server that closes a share of each loop's idle connections closes newer ones while
// older ones stay open on other loops.
TEST(DescriptorReserveLoops, TheLongestIdleGoFirstWhicheverLoopHoldsThem) {
  const int loops = loopCount();
  // Far more than the loops take, so that the server runs all of them.
  const int limit = 256 + 10 * loops;
  constexpr int kOld = 48;  // more than one round of closes takes
  constexpr int kNew = 48;
  TempDir dir;
  writeFile(dir / "config.json", "{}\n");
  std::string both = std::to_string(limit);
  auto server =
      ServerProcess::onFreePort(dir.path(), {}, {"CONFIG_SERVER_LOOPS=" + std::to_string(loops)},
                                {"prlimit", "--nofile=" + both + ":" + both});
  ASSERT_FALSE(server->wait(0)) << server->log();

  auto isOld = [loops](int k) { return loops == 1 ? k % 2 == 0 : k % loops < loops / 2; };
  std::vector<std::unique_ptr<RawClient>> opened;
  std::vector<RawClient*> olds;
  std::vector<RawClient*> news;
  while (static_cast<int>(olds.size()) < kOld || static_cast<int>(news.size()) < kNew) {
    int k = static_cast<int>(opened.size());
    opened.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(opened.back()->connected());
    (isOld(k) ? olds : news).push_back(opened.back().get());
  }
  // Each answered once, the old ones first: from then on they wait idle.
  for (std::vector<RawClient*>* group : {&olds, &news}) {
    for (RawClient* client : *group) {
      ASSERT_TRUE(answered(*client)) << server->log();
    }
  }
  // The idle ones in the order they began to wait.
  std::vector<RawClient*> byAge = olds;
  byAge.insert(byAge.end(), news.begin(), news.end());
  ASSERT_EQ(std::count_if(byAge.begin(), byAge.end(), closedByServer), 0) << server->log();

  // New clients until descriptors run short and idle connections give way to them.
  std::vector<std::unique_ptr<RawClient>> fresh;
  auto anyClosed = [&byAge] { return std::any_of(byAge.begin(), byAge.end(), closedByServer); };
  while (!anyClosed() && static_cast<int>(fresh.size()) < limit) {
    fresh.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(answered(*fresh.back())) << "new client " << fresh.size() << "\n" << server->log();
  }
  // Then until the closes reach the newer ones; every close a new client waited for
  // has happened by the time it is answered.
  auto anyNewClosed = [&news] { return std::any_of(news.begin(), news.end(), closedByServer); };
  while (!anyNewClosed() && static_cast<int>(fresh.size()) < limit) {
    fresh.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(answered(*fresh.back())) << "new client " << fresh.size() << "\n" << server->log();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // closes still on their way

  // Those closed are the longest idle, across every loop.
  std::string closed;
  for (RawClient* client : byAge) closed += closedByServer(client) ? 'x' : '.';
  std::size_t open = closed.find('.');
  EXPECT_GT(open, static_cast<std::size_t>(kOld)) << "at " << loops << " loops: " << closed;
  EXPECT_EQ(closed.find('x', open), std::string::npos)
      << "at " << loops << " loops: " << closed << "\n(x: closed, old ones first)";
  EXPECT_EQ(server->log().find("Accept error"), std::string::npos) << server->log();
  EXPECT_FALSE(server->wait(0));
}

// Connections that never send a byte wait for their first request as idle ones wait for
// their next: the oldest of them give way to new clients, whichever loop holds them.
TEST(DescriptorReserveLoops, ConnectionsThatNeverSentAByteGiveWayOldestFirst) {
  const int loops = loopCount();
  const int limit = 256 + 10 * loops;
  constexpr int kOld = 48;
  constexpr int kNew = 48;
  TempDir dir;
  writeFile(dir / "config.json", "{}\n");
  std::string both = std::to_string(limit);
  auto server =
      ServerProcess::onFreePort(dir.path(), {}, {"CONFIG_SERVER_LOOPS=" + std::to_string(loops)},
                                {"prlimit", "--nofile=" + both + ":" + both});
  ASSERT_FALSE(server->wait(0)) << server->log();

  std::vector<std::unique_ptr<RawClient>> opened;
  auto open = [&](int count) {
    for (int i = 0; i < count; ++i) {
      opened.push_back(std::make_unique<RawClient>(server->port()));
      ASSERT_TRUE(opened.back()->connected());
    }
  };
  open(kOld);
  // The old ones are accepted and waiting well before the new ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  open(kNew);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<RawClient*> byAge;
  for (auto& client : opened) byAge.push_back(client.get());
  ASSERT_EQ(std::count_if(byAge.begin(), byAge.end(), closedByServer), 0) << server->log();

  // New clients, each answered at once, until the closes reach the newer ones.
  auto anyNewClosed = [&byAge] {
    return std::any_of(byAge.begin() + kOld, byAge.end(), closedByServer);
  };
  std::vector<std::unique_ptr<RawClient>> fresh;
  while (!anyNewClosed() && static_cast<int>(fresh.size()) < limit) {
    fresh.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(answered(*fresh.back())) << "new client " << fresh.size() << "\n" << server->log();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // closes still on their way

  // Every old one went before any new one; the new ones, accepted within a moment of
  // each other, began to wait in whatever order their loops ran them, and closes stop as
  // soon as descriptors are free again.
  std::string closed;
  for (RawClient* client : byAge) closed += closedByServer(client) ? 'x' : '.';
  EXPECT_EQ(closed.substr(0, kOld), std::string(kOld, 'x'))
      << "at " << loops << " loops: " << closed << "\n(x: closed, old ones first)";
  EXPECT_NE(closed.find('.', kOld), std::string::npos) << "at " << loops << " loops: " << closed;
  EXPECT_EQ(server->log().find("Accept error"), std::string::npos) << server->log();
  EXPECT_FALSE(server->wait(0));
}

}  // namespace
