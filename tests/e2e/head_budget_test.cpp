// The bytes that unfinished request heads hold, across all connections, are budgeted:
// past the budget a growing head is refused with 431, and small heads pass meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

constexpr std::size_t kBudget = 512 * 1024;
constexpr int kAttackers = 8;
// Each head alone fits the budget, even in a buffer grown to twice its size; all of them
// together are three times it.
constexpr std::size_t kHeadBytes = 200 * 1024;

// A header block of `bytes` in fields of 1 KiB; `finished` with its blank line.
std::string largeHead(std::size_t bytes, bool finished) {
  std::string head = "GET /api/config HTTP/1.1\r\nHost: t\r\n";
  std::string field = "X-Filler: " + std::string(1024 - 12, 'a') + "\r\n";
  while (head.size() < bytes) head += field;
  return finished ? head + "\r\n" : head;
}

std::string statusLineOf(RawClient& client) {
  std::string received = client.readAll(1000);
  return received.substr(0, received.find("\r\n"));
}

TEST(HeadBudget, GrowingHeadsPastTheBudgetAreRefusedWhileSmallOnesPass) {
  TempDir dir;
  writeFile(dir / "config.json", "{}\n");
  auto server = ServerProcess::onFreePort(dir.path(), {},
                                          {"CONFIG_SERVER_HEAD_BUDGET=" + std::to_string(kBudget)});
  ASSERT_FALSE(server->wait(0)) << server->log();

  std::vector<std::unique_ptr<RawClient>> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(std::make_unique<RawClient>(server->port()));
    attackers.back()->send(largeHead(kHeadBytes, false));  // fails once refused: no matter
  }

  RawClient normal(server->port());
  ASSERT_TRUE(normal.send("GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::optional<Response> reply = normal.readResponse();
  ASSERT_TRUE(reply) << server->log();
  EXPECT_EQ(reply->status, 200);

  int refused = 0;
  for (auto& attacker : attackers) {
    std::string status = statusLineOf(*attacker);
    EXPECT_TRUE(status.empty() || status == "HTTP/1.1 431 Request Header Fields Too Large")
        << status;
    refused += !status.empty();
  }
  // The budget holds at most three of them, as their buffers grew: the rest are refused.
  // (Heads that arrive interleaved may each outgrow it part-way, and then none is held.)
  EXPECT_GE(refused, kAttackers - 3);

  // Once the heads are gone, their bytes are given back: a large head passes again. The
  // server learns of the closes only as it reads them, so the first tries may still find
  // the budget spent; a head that passed gives its bytes back too, so the next passes.
  attackers.clear();
  auto askLarge = [&]() -> int {
    RawClient large(server->port());
    if (!large.send(largeHead(kHeadBytes, true))) return 0;
    std::optional<Response> answer = large.readResponse();
    return answer ? answer->status : 0;
  };
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = askLarge();
    ASSERT_TRUE(status == 200 || status == 431) << status << "\n" << server->log();
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(askLarge(), 200);
  EXPECT_FALSE(server->wait(0));
}

}  // namespace
