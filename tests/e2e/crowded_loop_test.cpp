// One event loop holding far more connections than it keeps serving coroutines for while
// they wait: connections that wait for their next request, used once or never, still
// take pipelined and split requests in order, end when their clients go, and serve again
// as coroutines once the loop holds few.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/metrics_support.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;

// Well past the 64 a loop keeps coroutines for.
constexpr int kUsed = 120;
constexpr int kNeverUsed = 20;
constexpr int kKept = 30;  // of the used ones, after the rest have gone

const std::string kConfig = "{\n  \"crowded\": true\n}";

// The connections the server holds, this scrape's own among them.
double openConnections(std::uint16_t port) {
  auto reply = metrics_support::scrape(port);
  if (!reply || reply->status != 200) return -1;
  return metrics_support::parseSamples(reply->body)["config_server_connections_open"];
}

// Bounded: true once the server holds `count` connections besides the scrape's.
bool holdsSoon(std::uint16_t port, int count) {
  for (int i = 0; i < 500; ++i) {
    if (openConnections(port) == count + 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The two replies of a pipelined pair, the configuration and a missing path, in order.
void expectPair(RawClient& client, int index) {
  auto first = client.readResponse();
  ASSERT_TRUE(first) << "connection " << index;
  EXPECT_EQ(first->status, 200) << "connection " << index;
  EXPECT_EQ(first->body, kConfig) << "connection " << index;
  auto second = client.readResponse();
  ASSERT_TRUE(second) << "connection " << index;
  EXPECT_EQ(second->status, 404) << "connection " << index;
  EXPECT_EQ(second->header("connection"), "") << "connection " << index;
}

TEST(CrowdedLoop, WaitingConnectionsServeEveryRequestAndEndWithTheirClients) {
  TempDir dir;
  writeFile(dir / "config.json", kConfig);
  auto server = ServerProcess::onFreePort(dir.path(), {}, {"CONFIG_SERVER_LOOPS=1"});
  ASSERT_FALSE(server->wait(0)) << server->log();

  std::vector<std::unique_ptr<RawClient>> used;
  for (int i = 0; i < kUsed; ++i) {
    used.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(used.back()->send(get("/api/config")));
    auto reply = used.back()->readResponse();
    ASSERT_TRUE(reply) << "connection " << i << "\n" << server->log();
    EXPECT_EQ(reply->body, kConfig);
  }
  std::vector<std::unique_ptr<RawClient>> neverUsed;
  for (int i = 0; i < kNeverUsed; ++i) {
    neverUsed.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(neverUsed.back()->connected());
  }
  ASSERT_TRUE(holdsSoon(server->port(), kUsed + kNeverUsed)) << server->log();

  // Every waiting connection takes a pipelined pair; every third gets the first line of
  // its head alone, the rest of the pair only once the server has read it.
  std::string pair = get("/api/config") + get("/no-such-path");
  std::string firstLine = "GET /api/config HTTP/1.1\r\n";
  std::vector<RawClient*> all;
  for (auto& client : used) all.push_back(client.get());
  for (auto& client : neverUsed) all.push_back(client.get());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(all[i]->send(i % 3 == 0 ? firstLine : pair));
  }
  // One loop: once it answers this, it has read what came before on every connection.
  ASSERT_GE(openConnections(server->port()), 0);
  for (std::size_t i = 0; i < all.size(); i += 3) {
    ASSERT_TRUE(all[i]->send(pair.substr(firstLine.size())));
  }
  for (std::size_t i = 0; i < all.size(); ++i) expectPair(*all[i], static_cast<int>(i));

  // Clients that go away end their waiting connections.
  neverUsed.clear();
  used.resize(kKept);
  EXPECT_TRUE(holdsSoon(server->port(), kKept)) << openConnections(server->port());

  // The loop now holds few: the rest wait as coroutines, and serve as before.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kKept; ++i) ASSERT_TRUE(used[i]->send(pair));
    for (int i = 0; i < kKept; ++i) expectPair(*used[i], i);
  }
  used.clear();
  EXPECT_TRUE(holdsSoon(server->port(), 0)) << openConnections(server->port());
  EXPECT_FALSE(server->wait(0)) << server->log();
}

}  // namespace
