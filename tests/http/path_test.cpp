/*
 * Checks path cleaning, which leaves escapes as they are, and the splitting of a path into decoded
 * segments.
 */
#include <gtest/gtest.h>

#include "platform/http/http.hpp"

TEST(CleanPath, Table) {
  // A trailing slash survives cleaning, while a final dot segment adds none: "/a/b/../" gives
  // "/a/", but "/a/b/.." gives "/a".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/api/config", "/api/config"},
      {"/api//config", "/api/config"},
      {"/x/../api/config", "/api/config"},
      {"/./_ping", "/_ping"},
      {"/api/config/", "/api/config/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/./", "/a/"},
      {"/a/.", "/a"},
      {"a/b", "/a/b"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},  // escaped slashes are not separators
      {"/.../a", "/.../a"},
      {"/a//b///", "/a/b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << c.in;
}

TEST(DecodeSegments, DecodesEachSegmentAlone) {
  // Reused by the calls below, so a success must replace the old contents, or "_ping" would linger
  // in the second comparison.
  std::vector<std::string> segments;
  ASSERT_TRUE(http::decodeSegments("/_p%69ng", segments));
  EXPECT_EQ(segments, (std::vector<std::string>{"_ping"}));
  // Splitting comes before decoding, so %2F becomes a slash inside one segment.
  ASSERT_TRUE(http::decodeSegments("/api%2Fconfig", segments));
  EXPECT_EQ(segments, (std::vector<std::string>{"api/config"}));
  ASSERT_TRUE(http::decodeSegments("/api/config/", segments));
  EXPECT_EQ(segments, (std::vector<std::string>{"api", "config", ""}));
  // A plus stays literal in a path, unlike in a query value.
  ASSERT_TRUE(http::decodeSegments("/a+b%20c", segments));
  EXPECT_EQ(segments, (std::vector<std::string>{"a+b c"}));
  EXPECT_FALSE(http::decodeSegments("/a%zz", segments));
  // An escape cut short fails just as non-hex digits do.
  EXPECT_FALSE(http::decodeSegments("/a%4", segments));
}
