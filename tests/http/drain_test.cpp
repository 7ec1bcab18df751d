// A graceful stop (Server::drain) of an in-process server with several loops: every
// loop's requests in flight are answered, idle connections close at once, connecting is
// refused, and a handler that never ends holds serve() no longer than the bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/http/http.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using testing_support::canConnect;
using testing_support::RawClient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLoops = 4;

// Reads the whole body and answers its length.
boost::asio::awaitable<void> readAll(http::ResponseWriter& w, const http::Request& r) {
  std::array<char, 4096> buffer;
  std::size_t total = 0;
  for (;;) {
    http::BodyPiece piece = co_await r.readBody(buffer.data(), buffer.size());
    if (piece.error) co_return co_await http::writeError(w, 400, piece.error.text());
    if (piece.size == 0) break;
    total += piece.size;
  }
  co_await w.write(std::to_string(total));
}

std::string postHead(std::size_t length) {
  return "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class Drain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listening = http::Server::listen("127.0.0.1:0", readAll, {.loops = kLoops, .limits = {}});
    ASSERT_TRUE(listening.ok()) << listening.error.text();
    server = std::move(listening.value);
    port = server->port();
    served = std::async(std::launch::async, [this] { return server->serve(); });
  }
  void TearDown() override {
    if (served.valid() && served.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      server->stop();
    }
    if (served.valid()) served.wait();
  }

  // Returns once every connection opened so far has been handed to its loop and read.
  void settle() {
    for (std::size_t i = 0; i < kLoops; ++i) {
      RawClient probe(port);
      probe.send(postHead(1) + "x");
      ASSERT_TRUE(probe.readResponse());
    }
  }

  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;
  std::future<sys::Error> served;
};

TEST_F(Drain, EveryLoopAnswersItsRequestsInFlightThenServeReturns) {
  // Two of each kind per loop, as connections are dealt to the loops in turn.
  std::vector<std::unique_ptr<RawClient>> busy, idle;
  for (std::size_t i = 0; i < 2 * kLoops; ++i) {
    busy.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(busy.back()->send(postHead(10) + "01234"));
    idle.push_back(std::make_unique<RawClient>(port));
  }
  settle();
  server->drain(std::chrono::seconds(60));
  for (int i = 0; i < 500 && canConnect(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(canConnect(port));
  for (auto& client : idle) EXPECT_TRUE(client->serverClosed(5000));
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "serve() returned with requests in flight";
  for (auto& client : busy) {
    ASSERT_TRUE(client->send("56789"));
    auto reply = client->readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "10");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client->serverClosed(5000));
  }
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(served.get());
}

TEST_F(Drain, WithNothingInFlightServeReturnsAtOnce) {
  RawClient idle(port);
  settle();
  server->drain(std::chrono::seconds(60));
  EXPECT_TRUE(idle.serverClosed(5000));
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(served.get());
}

TEST_F(Drain, BodyThatNeverEndsHoldsServeOnlyUntilTheBound) {
  RawClient stuck(port);
  ASSERT_TRUE(stuck.send(postHead(100) + "x"));
  settle();
  auto began = Clock::now();
  server->drain(std::chrono::milliseconds(200));
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(150));
  EXPECT_FALSE(served.get());
}

}  // namespace
