// Descriptors running short under many idle keep-alive connections: the server closes
// the longest idle ones rather than stop answering, and leaves requests in progress be.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

}  // namespace
