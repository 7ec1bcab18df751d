// A request body that keeps arriving, but too slowly, is cut off once its least rate is
// due; one that arrives steadily completes however long it takes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Shrunk from 60 s, 30 s and 512 KiB: after 300 ms, 2 KiB in every 300 ms.
const std::vector<std::string> kRateSettings = {"CONFIG_SERVER_BODY_RATE_AFTER_MS=300",
                                                "CONFIG_SERVER_BODY_RATE_WINDOW_MS=300",
                                                "CONFIG_SERVER_BODY_RATE_BYTES=2048"};
constexpr std::size_t kBodyBytes = 200 * 1024;

std::string saveHead() {
  return "POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(kBodyBytes) + "\r\n\r\n";
}

// {"a":"xxx…"} of kBodyBytes in all.
std::string body() { return "{\"a\":\"" + std::string(kBodyBytes - 8, 'x') + "\"}"; }

TEST(BodyRate, ABodyTrickledPastItsLeastRateIsCutOffAndSavesNothing) {
  TempDir dir;
  writeFile(dir / "config.json", "{}\n");
  auto server = ServerProcess::onFreePort(dir.path(), {}, kRateSettings);
  RawClient client(server->port());
  std::string whole = body();
  ASSERT_TRUE(client.send(saveHead() + whole.substr(0, 64 * 1024)));
  // A byte every 50 ms: 6 in each window, far below its 2 KiB, yet far within the wait
  // for the next bytes (60 s).
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (std::size_t at = 64 * 1024; !closed && std::chrono::steady_clock::now() < deadline; ++at) {
    closed = !client.send(whole.substr(at, 1)) || !client.quietFor(50);
  }
  EXPECT_TRUE(closed) << server->log();
  EXPECT_TRUE(client.serverClosed(2000)) << server->log();
  EXPECT_EQ(readFile(dir / "config.json"), "{}\n");
  EXPECT_FALSE(server->wait(0));
}

TEST(BodyRate, ABodyArrivingSteadilyCompletes) {
  TempDir dir;
  writeFile(dir / "config.json", "{}\n");
  auto server = ServerProcess::onFreePort(dir.path(), {}, kRateSettings);
  RawClient client(server->port());
  std::string whole = body();
  ASSERT_TRUE(client.send(saveHead()));
  // 4 KiB every 50 ms, twice the least rate, for about 2.5 s.
  for (std::size_t at = 0; at < whole.size(); at += 4096) {
    ASSERT_TRUE(client.send(whole.substr(at, 4096))) << server->log();
    std::this_thread::sleep_for(50ms);
  }
  std::optional<Response> reply = client.readResponse();
  ASSERT_TRUE(reply) << server->log();
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_NE(readFile(dir / "config.json"), "{}\n");
}

// Bytes of the chunked framing alone bring no body: the wait for body bytes is not
// renewed by them, and ends at its limit. Here data bytes come 600 ms apart, with a
// whole chunk's framing half-way between them, under a limit of 500 ms.
TEST(BodyRate, ChunkFramingAloneDoesNotRenewTheWaitForBodyBytes) {
  TempDir dir;
  writeFile(dir / "config.json", "{}\n");
  auto server = ServerProcess::onFreePort(dir.path(), {}, {"CONFIG_SERVER_BODY_TIME_MS=500"});
  RawClient client(server->port());
  ASSERT_TRUE(
      client.send("POST /api/config HTTP/1.1\r\nHost: t\r\n"
                  "Content-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n1\r\n{"));
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + 4s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    closed = !client.send("\r\n1\r\n") || !client.quietFor(300) || !client.send(" ") ||
             !client.quietFor(300);
  }
  EXPECT_TRUE(closed) << server->log();
  EXPECT_EQ(readFile(dir / "config.json"), "{}\n");
}

}  // namespace
