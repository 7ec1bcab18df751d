#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

class FormatLine : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz, hadTz_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

// 2009-02-13 23:31:30 UTC: every field has two digits of its own.
constexpr std::time_t kLateTime = 1234567890;
// 2001-02-03 04:05:06 UTC: every field but the year needs a leading zero.
constexpr std::time_t kEarlyTime = 981173106;

TEST_F(FormatLine, StampsLocalTimeAndEndsWithOneLineFeed) {
  struct Case {
    std::time_t when;
    std::string text;
    std::string line;
  } cases[] = {
      {kLateTime, "Config server starting on :45524",
       "2009/02/13 23:31:30 Config server starting on :45524\n"},
      {kEarlyTime, "x", "2001/02/03 04:05:06 x\n"},
      {kEarlyTime, "already ended\n", "2001/02/03 04:05:06 already ended\n"},
      {kEarlyTime, "two\n\n", "2001/02/03 04:05:06 two\n\n"},
      {kEarlyTime, "", "2001/02/03 04:05:06 \n"},
      {0, "epoch", "1970/01/01 00:00:00 epoch\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::formatLine(c.when, c.text), c.line) << c.text;
  }
}

TEST_F(FormatLine, FollowsTheLocalZone) {
  setenv("TZ", "EST5", 1);  // fixed UTC-5, no daylight saving
  tzset();
  EXPECT_EQ(logging::formatLine(kEarlyTime, "x"), "2001/02/02 23:05:06 x\n");
}

// Redirects fd 2 into a pipe for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    if (pipe(fds_) != 0) return;
    saved_ = dup(STDERR_FILENO);
    ok_ = saved_ >= 0 && dup2(fds_[1], STDERR_FILENO) >= 0;
  }
  ~StderrCapture() {
    restore();
    close(fds_[0]);
  }
  bool ok() const { return ok_; }

  // Puts fd 2 back and returns everything written meanwhile.
  std::string finish() {
    restore();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    if (fds_[1] >= 0) {
      close(fds_[1]);
      fds_[1] = -1;
    }
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  bool ok_ = false;
};

TEST(LogLine, ConcurrentLinesArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 50;
  // Long enough that two unlocked writers would be likely to interleave, and the
  // total (about 42 KB) stays under the pipe's default 64 KB so no reader is needed.
  const std::string padding(180, '.');

  StderrCapture capture;
  ASSERT_TRUE(capture.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        logging::logLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         padding);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string out = capture.finish();

  std::vector<int> seen(kThreads * kLinesPerThread, 0);
  std::size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    ++lines;
    // "YYYY/MM/DD HH:MM:SS thread T line I ....."
    ASSERT_GT(line.size(), 20u);
    ASSERT_EQ(line[4], '/');
    ASSERT_EQ(line[19], ' ');
    int t = -1, i = -1;
    char rest[256] = {};
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "thread %d line %d %255s", &t, &i, rest), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLinesPerThread) << line;
    EXPECT_EQ(rest, padding) << line;
    ++seen[t * kLinesPerThread + i];
  }
  EXPECT_EQ(lines, kThreads * kLinesPerThread);
  for (int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
