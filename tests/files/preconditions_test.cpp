// Conditional requests with the modification time as the only validator.
#include <gtest/gtest.h>

#include "platform/http/files.hpp"

namespace {

using http::Precondition;

// The dates below lie exactly on this second and one second to either side, the smallest step an
// HTTP date can express, so an off-by-one comparison shows.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const char* const kEqual = "Sun, 06 Nov 1994 08:49:37 GMT";
const char* const kOlder = "Sun, 06 Nov 1994 08:49:36 GMT";
const char* const kNewer = "Sun, 06 Nov 1994 08:49:38 GMT";

// Labels an outcome for failure messages, by status code where the outcome stands for one.
const char* name(Precondition p) {
  switch (p) {
    case Precondition::Proceed:
      return "proceed";
    case Precondition::NotModified:
      return "304";
    case Precondition::Failed:
      return "412";
  }
  // Reached only by a value outside the three enumerators; without it such a value would run off
  // the end of the function.
  return "?";
}

TEST(EvaluatePreconditions, InTheOrderOfRfc7232) {
  // Fields not named in a row keep their defaults, which stand for headers that were not sent.
  // Designated initializers have to follow the order in which the struct declares its fields, so
  // new rows must keep that order too.
  struct Case {
    const char* method;
    http::ConditionalHeaders headers;
    Precondition expected;
  } cases[] = {
      {"GET", {}, Precondition::Proceed},
      // If-Modified-Since, GET and HEAD only.
      {"GET", {.ifModifiedSince = kEqual}, Precondition::NotModified},
      {"HEAD", {.ifModifiedSince = kEqual}, Precondition::NotModified},
      {"GET", {.ifModifiedSince = kNewer}, Precondition::NotModified},
      {"GET", {.ifModifiedSince = kOlder}, Precondition::Proceed},
      {"GET", {.ifModifiedSince = "Sunday, 06-Nov-94 08:49:37 GMT"}, Precondition::NotModified},
      {"GET", {.ifModifiedSince = "Sun Nov  6 08:49:37 1994"}, Precondition::NotModified},
      {"GET", {.ifModifiedSince = "yesterday"}, Precondition::Proceed},
      {"POST", {.ifModifiedSince = kEqual}, Precondition::Proceed},
      {"PUT", {.ifModifiedSince = kNewer}, Precondition::Proceed},
      // If-None-Match: "*" matches the file; a tag list never does and then
      // If-Modified-Since is not looked at.
      {"GET", {.ifNoneMatch = "*"}, Precondition::NotModified},
      {"HEAD", {.ifNoneMatch = "*"}, Precondition::NotModified},
      {"POST", {.ifNoneMatch = "*"}, Precondition::Failed},
      {"GET", {.ifNoneMatch = "\"abc\""}, Precondition::Proceed},
      {"GET", {.ifNoneMatch = "\"abc\"", .ifModifiedSince = kEqual}, Precondition::Proceed},
      {"GET", {.ifNoneMatch = "W/\"abc\", \"def\""}, Precondition::Proceed},
      // If-Match: only "*" holds.
      {"GET", {.ifMatch = "*"}, Precondition::Proceed},
      {"POST", {.ifMatch = "*"}, Precondition::Proceed},
      {"GET", {.ifMatch = "\"abc\""}, Precondition::Failed},
      {"DELETE", {.ifMatch = "\"abc\", \"def\""}, Precondition::Failed},
      // If-Unmodified-Since, looked at only without If-Match.
      {"GET", {.ifUnmodifiedSince = kOlder}, Precondition::Failed},
      {"POST", {.ifUnmodifiedSince = kOlder}, Precondition::Failed},
      {"GET", {.ifUnmodifiedSince = kEqual}, Precondition::Proceed},
      {"GET", {.ifUnmodifiedSince = kNewer}, Precondition::Proceed},
      {"GET", {.ifUnmodifiedSince = "not a date"}, Precondition::Proceed},
      {"GET", {.ifMatch = "*", .ifUnmodifiedSince = kOlder}, Precondition::Proceed},
      // Precedence across the steps.
      {"GET", {.ifMatch = "\"x\"", .ifNoneMatch = "\"y\""}, Precondition::Failed},
      {"GET", {.ifMatch = "*", .ifNoneMatch = "*"}, Precondition::NotModified},
      {"GET", {.ifUnmodifiedSince = kOlder, .ifModifiedSince = kNewer}, Precondition::Failed},
      {"GET", {.ifUnmodifiedSince = kEqual, .ifModifiedSince = kEqual}, Precondition::NotModified},
  };
  // All rows share one modification time. With If-Unmodified-Since a second older and
  // If-Modified-Since a second newer, the first already fails, so the answer is 412 and the 304
  // the second would give is not reached. When the first holds, as with both dates equal, the
  // second decides and gives 304.
  for (const Case& c : cases) {
    Precondition got = http::evaluatePreconditions(c.method, c.headers, kModified);
    // Prints all four headers, because the rows have no names and the method alone would not tell
    // which one failed.
    EXPECT_EQ(got, c.expected) << c.method << " match=" << c.headers.ifMatch
                               << " ius=" << c.headers.ifUnmodifiedSince
                               << " inm=" << c.headers.ifNoneMatch
                               << " ims=" << c.headers.ifModifiedSince << " → " << name(got);
  }
}

TEST(IfRangeAllows, OnlyTheExactDate) {
  // An empty value means no condition, so the range is allowed.
  EXPECT_TRUE(http::ifRangeAllows("", kModified));
  EXPECT_TRUE(http::ifRangeAllows(kEqual, kModified));
  // The same instant in the older RFC 850 form is accepted, so it is the time that is compared and
  // not the text.
  EXPECT_TRUE(http::ifRangeAllows("Sunday, 06-Nov-94 08:49:37 GMT", kModified));
  EXPECT_FALSE(http::ifRangeAllows(kOlder, kModified));
  // A newer date is refused here, although If-Modified-Since treats the same date as a match.
  EXPECT_FALSE(http::ifRangeAllows(kNewer, kModified));
  EXPECT_FALSE(http::ifRangeAllows("\"abc\"", kModified));
  EXPECT_FALSE(http::ifRangeAllows("W/\"abc\"", kModified));
  // An unreadable date refuses the range, whereas in If-Modified-Since or If-Unmodified-Since it
  // is simply ignored.
  EXPECT_FALSE(http::ifRangeAllows("garbage", kModified));
}

}  // namespace
