// Accepting when the server has no descriptor left: retry with growing pauses, recover.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

TEST(Accept, RunningOutOfDescriptorsIsRetriedWithGrowingPauses) {
  TempDir dir;
  std::uint16_t port = freePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  // Enough descriptors for the event loops, few enough to run out of.
  constexpr int kLimit = 256;
  ServerProcess server(dir.path(), {"-addr", address}, {},
                       {"prlimit", "--nofile=" + std::to_string(kLimit)});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (canConnect(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }());

  // Hold connections until the server can't accept more, then a bit longer.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kLimit + 16; ++i) held.push_back(std::make_unique<RawClient>(port));
  auto retries = [&] {
    std::string log = server.log();
    std::regex line("http: Accept error: accept tcp " + address +
                    ": accept4: too many open files; retrying in (\\d+m?s)");
    std::vector<std::string> pauses;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      pauses.push_back((*it)[1]);
    }
    return pauses;
  };
  // Pauses double while failures follow one another; a descriptor freed meanwhile (the
  // probe connections above closing late) starts them again at 5ms, so look for a run.
  const std::vector<std::string> growing{"5ms", "10ms", "20ms", "40ms"};
  auto hasGrowingRun = [&](const std::vector<std::string>& pauses) {
    return std::search(pauses.begin(), pauses.end(), growing.begin(), growing.end()) !=
           pauses.end();
  };
  std::vector<std::string> pauses;
  for (int i = 0; i < 500 && !hasGrowingRun(pauses = retries()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(hasGrowingRun(pauses)) << server.log();

  // Descriptors free up: the server accepts again and answers.
  held.clear();
  std::optional<Response> answer;
  for (int i = 0; i < 100 && !answer && !server.wait(0); ++i) {
    RawClient client(port);
    client.send("GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n");
    answer = client.readResponse();
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(answer) << server.log();
  EXPECT_EQ(answer->status, 500);
  EXPECT_FALSE(server.wait(0));
}

}  // namespace
