// IMF-fixdates as every reply's Date and every file's Last-Modified carry them.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/http/http.hpp"

namespace {

TEST(HttpDate, FixedForm) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},  // five digits once past 9999
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(http::httpDate(seconds), text) << seconds;
}

// strftime in the C locale as the oracle, over dates from 1900 to 2200.
TEST(HttpDate, AgreesWithStrftime) {
  constexpr std::int64_t kFirst = -2208988800;       // 1900-01-01
  constexpr std::int64_t kStep = 86400 * 11 + 3677;  // walks through days and times
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) {
    std::int64_t seconds = kFirst + i * kStep;
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm t{};
    ::gmtime_r(&when, &t);
    char expected[64];
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &t);
    ASSERT_EQ(http::httpDate(seconds), expected) << seconds;
  }
}

}  // namespace
