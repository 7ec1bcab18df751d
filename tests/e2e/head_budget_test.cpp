// The bytes that unfinished request heads hold, across all connections, are budgeted:
// past the budget a growing head is refused with 431, and small heads pass meanwhile.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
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

// What each of a group of raw connections has received so far, looked at without
// waiting: a refused head's connection holds its 431 and the server's close.
struct Watched {
  std::unique_ptr<RawClient> client;
  std::string received;
  bool closed = false;

  void look() {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(client->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      closed = closed || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return;
    }
  }
  bool refused() const { return received.starts_with("HTTP/1.1 431 "); }
  bool held() const { return received.empty() && !closed; }
};

// Opens `count` connections that each send an unfinished head of `bytes`.
std::vector<Watched> unfinishedHeads(std::uint16_t port, int count, std::size_t bytes) {
  std::vector<Watched> heads;
  for (int i = 0; i < count; ++i) {
    heads.push_back({std::make_unique<RawClient>(port), "", false});
    heads.back().client->send(largeHead(bytes, false));
  }
  return heads;
}

// Looks at the connections until at least `refused` of them are refused and no more
// have been for 300 ms, within 5 s; how many are.
int waitForRefusals(std::vector<Watched>& heads, int refused) {
  int count = 0;
  int steady = 0;
  for (int attempt = 0; attempt < 50 && steady < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int last = count;
    count = 0;
    for (Watched& head : heads) {
      head.look();
      count += head.refused();
    }
    steady = count >= refused && count == last ? steady + 1 : 0;
  }
  return count;
}

int heldCount(std::vector<Watched>& heads) {
  int count = 0;
  for (Watched& head : heads) {
    head.look();
    count += head.held();
  }
  return count;
}

// A finished head that has to wait for its second half, so that it is charged: its
// status, 0 for none.
int askInTwoHalves(std::uint16_t port, std::size_t bytes) {
  RawClient client(port);
  std::string head = largeHead(bytes, true);
  if (!client.send(head.substr(0, head.size() / 2))) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!client.send(head.substr(head.size() / 2))) return 0;
  std::optional<Response> reply = client.readResponse();
  return reply ? reply->status : 0;
}

// Run at one loop and at many too: heads are budgeted across every loop, and a larger
// head is refused in place of a smaller one on the same loop.
class HeadBudgetLoops : public ::testing::Test {
 protected:
  static constexpr std::size_t kSmallBudget = 256 * 1024;
  // Medium heads: far below the largest a head may be, each in a buffer of 16 KiB.
  static constexpr std::size_t kMedium = 12 * 1024;
  static constexpr int kMediums = 64;

  void SetUp() override {
    writeFile(dir_ / "config.json", "{}\n");
    server_ = ServerProcess::onFreePort(
        dir_.path(), {}, {"CONFIG_SERVER_HEAD_BUDGET=" + std::to_string(kSmallBudget)});
    ASSERT_FALSE(server_->wait(0)) << server_->log();
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(HeadBudgetLoops, EveryByteOfWaitingHeadsCountsAndIsGivenBackAfterCloses) {
  const std::uint16_t port = server_->port();
  // At most the budget's worth of them is held (each in 16 KiB): the rest get 431.
  const int mostHeld = static_cast<int>(kSmallBudget / kMedium);
  std::vector<Watched> heads = unfinishedHeads(port, kMediums, kMedium);
  int refused = waitForRefusals(heads, kMediums - mostHeld);
  EXPECT_GE(refused, kMediums - mostHeld) << server_->log();
  // ... and those held are kept: the budget is used, not refused to all.
  int held = heldCount(heads);
  EXPECT_GE(held, 4) << "refused " << refused;
  EXPECT_EQ(held + refused, kMediums);

  struct Case {
    const char* what;
    std::string request;
  };
  // Heads that come whole at once are never charged (up to 64 KiB; a new connection's
  // first window holds about 43 KiB): they pass with the budget spent.
  const Case passing[] = {
      {"a small head", "GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"a finished medium head", largeHead(kMedium, true)},
      {"a finished head of 32 KiB", largeHead(32 * 1024, true)},
  };
  for (const Case& c : passing) {
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request)) << c.what;
    std::optional<Response> reply = client.readResponse();
    ASSERT_TRUE(reply) << c.what << "\n" << server_->log();
    EXPECT_EQ(reply->status, 200) << c.what;
  }

  // Once the held heads are gone, their bytes are given back: a budget that lost any
  // would hold fewer heads at each round. The server learns of the closes only as it
  // reads them: asked until a head that had to wait passes (bounded), then the group
  // again.
  for (int round = 0; round < 3; ++round) {
    heads.clear();
    int status = 0;
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = askInTwoHalves(port, kMedium);
    }
    EXPECT_EQ(status, 200) << "round " << round << "\n" << server_->log();
    heads = unfinishedHeads(port, kMediums, kMedium);
    refused = waitForRefusals(heads, kMediums - mostHeld);
    EXPECT_GE(heldCount(heads), 4) << "round " << round << ": refused " << refused;
  }
  EXPECT_FALSE(server_->wait(0));
}

// The head that holds the most is refused when the budget runs out, not the smaller one
// that asked: connections are dealt to the loops in turn, and the mediums sent after the
// budget is spent reach every loop, the large head's too.
TEST_F(HeadBudgetLoops, TheLargestHeadIsRefusedInPlaceOfSmallerOnes) {
  const std::uint16_t port = server_->port();
  // 128 KiB of a 256 KiB buffer: half the budget.
  Watched large{std::make_unique<RawClient>(port), "", false};
  ASSERT_TRUE(large.client->send(largeHead(100 * 1024, false)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  large.look();
  ASSERT_TRUE(large.held()) << large.received;

  std::vector<Watched> heads = unfinishedHeads(port, kMediums, kMedium);
  std::string status;
  for (int attempt = 0; attempt < 50 && large.received.empty() && !large.closed; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    large.look();
  }
  EXPECT_TRUE(large.refused()) << "the large head got: " << large.received;
  // Mediums kept their place: more of them are held than half the budget holds.
  waitForRefusals(heads, kMediums - static_cast<int>(kSmallBudget / kMedium));
  EXPECT_GT(heldCount(heads), static_cast<int>(kSmallBudget / 2 / (16 * 1024)));
  EXPECT_FALSE(server_->wait(0));
}

}  // namespace
