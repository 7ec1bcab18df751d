// HTTP-dates in the three forms recipients must accept.
#include <gtest/gtest.h>

#include "platform/http/files.hpp"

namespace {

// Checks parseHttpDate against tables of accepted and rejected text, and against httpDate as its
// inverse. An accepted date becomes seconds since 1970, and other text gives an empty optional.
// The second argument is the current year, which places two-digit years in a century; four-digit
// years parse without it.
constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(ParseHttpDate, TheThreeForms) {
  struct Case {
    const char* text;
    // Negative before 1970. Since -1 is a valid result, failure has to show as an empty optional
    // and not as a special number.
    std::int64_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 06 08:49:37 1994", k1994},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", k1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},  // past 32-bit time
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second
      // The weekday is read, not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", k1994},
  };
  for (const Case& c : cases) {
    auto parsed = http::parseHttpDate(c.text, 2025);
    // Stops at the first failure, because reading an empty optional on the next line would be
    // undefined.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.seconds) << c.text;
  }
}

TEST(ParseHttpDate, TwoDigitYearsAreNeverMoreThanFiftyYearsAhead) {
  struct Case {
    const char* text;
    int currentYear;
    // The limit is inclusive: in 2025, 75 becomes 2075, exactly fifty years ahead, while 76 would
    // be fifty-one ahead and falls back to 1976. In 2099, 01 crosses into the next century as
    // 2101.
    int year;
  } cases[] = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", 2025, 1994},
      {"Sunday, 06-Nov-75 08:49:37 GMT", 2025, 2075},
      {"Sunday, 06-Nov-76 08:49:37 GMT", 2025, 1976},
      {"Sunday, 06-Nov-00 08:49:37 GMT", 2025, 2000},
      {"Sunday, 06-Nov-01 08:49:37 GMT", 2099, 2101},
      {"Sunday, 06-Nov-99 08:49:37 GMT", 2000, 1999},
  };
  for (const Case& c : cases) {
    auto parsed = http::parseHttpDate(c.text, c.currentYear);
    // The expected time comes from the four-digit form, which doesn't depend on the current year.
    // The fixed "Sun" does no harm, as the weekday isn't checked against the date.
    auto same = http::parseHttpDate("Sun, 06 Nov " + std::to_string(c.year) + " 08:49:37 GMT");
    ASSERT_TRUE(parsed && same) << c.text;
    EXPECT_EQ(*parsed, *same) << c.text << " in " << c.currentYear;
  }
}

TEST(ParseHttpDate, RejectsWhatIsNoHttpDate) {
  // Field widths are strict: a one-digit day is refused, and the form without a zone needs a
  // second blank to pad it.
  for (const char* text : {
           "",
           "GMT",
           "Sun, 06 Nov 1994 08:49:37",      // no zone
           "Sun, 06 Nov 1994 08:49:37 UTC",  // another zone
           "Sun, 06 Nov 1994 08:49:37 GMT x",
           "sun, 06 Nov 1994 08:49:37 GMT",  // names are case-sensitive
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun,06 Nov 1994 08:49:37 GMT",
           "Sun, 31 Nov 1994 08:49:37 GMT",  // no such day
           "Tue, 29 Feb 1900 08:49:37 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:61 GMT",
           "Sun, 06 Nov 1994 8:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:3a GMT",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",
           "Sun Nov  6 08:49:37 94",
           "Sun Nov  6 08:49:37 1994 GMT",
           "1994-11-06T08:49:37Z",
           "784111777",
       }) {
    EXPECT_FALSE(http::parseHttpDate(text, 2025)) << text;
  }
}

TEST(ParseHttpDate, RoundTripsTheDatesWeWrite) {
  for (std::int64_t t :
       {std::int64_t{0}, k1994, std::int64_t{1700000000}, std::int64_t{4102444800}}) {
    // An empty optional never equals a number, so a failed parse fails here too.
    EXPECT_EQ(http::parseHttpDate(http::httpDate(t)), t) << t;
  }
}

}  // namespace
