// The Range parser, range selection against a size, and multipart layout.
#include <gtest/gtest.h>

#include <limits>

#include "platform/http/files.hpp"

namespace {

using http::ByteRange;
using http::ParsedRange;
using http::RangeSelection;
using http::RangeSpec;
using Kind = ParsedRange::Kind;
using Verdict = RangeSelection::Verdict;

// Pins the range code from header text to multipart bytes, with no file or server involved. A
// Range value goes through parseRange into a kind and a list of specs, selectRanges weighs a value
// against a size and gives offsets with lengths, and contentRange and layoutMultipart turn those
// into header text and framing. The tests are independent of one another and share just this
// constant, which is also the result expected for numbers too large for 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ParseRange, Table) {
  struct Case {
    std::string value;
    // OtherUnit is kept apart from Malformed because selection treats them differently: against
    // ten bytes, items=0-1 gives the whole file while bytes=x is unsatisfiable. The blank in
    // "bytes =1-2" makes it another unit, not a syntax error.
    Kind kind;
    // Specs in header order, read as suffix flag, first number, optional last. Malformed values
    // leave the list empty, so bytes=0-1,3-2 must not keep its valid first range.
    std::vector<RangeSpec> items;
  } cases[] = {
      {"bytes=0-0", Kind::Bytes, {{false, 0, 0}}},
      {"bytes=5-", Kind::Bytes, {{false, 5, std::nullopt}}},
      {"bytes=-3", Kind::Bytes, {{true, 3, std::nullopt}}},
      {"bytes=-0", Kind::Bytes, {{true, 0, std::nullopt}}},
      {"Bytes=1-2", Kind::Bytes, {{false, 1, 2}}},
      {"bytes=1-2, 4-5,-6", Kind::Bytes, {{false, 1, 2}, {false, 4, 5}, {true, 6, std::nullopt}}},
      {"bytes= 1-2 ,\t, 7-", Kind::Bytes, {{false, 1, 2}, {false, 7, std::nullopt}}},
      {"bytes=0-18446744073709551615", Kind::Bytes, {{false, 0, kMax}}},
      // Beyond 64 bits: saturated, still well-formed.
      {"bytes=0-99999999999999999999999", Kind::Bytes, {{false, 0, kMax}}},
      {"bytes=99999999999999999999999-", Kind::Bytes, {{false, kMax, std::nullopt}}},
      {"bytes=-99999999999999999999999", Kind::Bytes, {{true, kMax, std::nullopt}}},
      {"bytes=007-008", Kind::Bytes, {{false, 7, 8}}},
      {"items=0-5", Kind::OtherUnit, {}},
      {"none=", Kind::OtherUnit, {}},
      {"", Kind::Malformed, {}},
      {"bytes", Kind::Malformed, {}},
      {"bytes=", Kind::Malformed, {}},
      {"bytes=,", Kind::Malformed, {}},
      {"bytes=-", Kind::Malformed, {}},
      {"bytes=a-b", Kind::Malformed, {}},
      {"bytes=1-a", Kind::Malformed, {}},
      {"bytes=3-2", Kind::Malformed, {}},
      {"bytes=0-1,3-2", Kind::Malformed, {}},
      {"bytes=1 -2", Kind::Malformed, {}},
      {"bytes=+1-2", Kind::Malformed, {}},
      {"bytes=-+1", Kind::Malformed, {}},
      {"bytes=1-2-3", Kind::Malformed, {}},
      {"bytes=--1", Kind::Malformed, {}},
      {"bytes =1-2", Kind::OtherUnit, {}},
      {"bytes=0x1-2", Kind::Malformed, {}},
  };
  for (const Case& c : cases) {
    // No size is passed, so bytes=-0 is well-formed here and fails later, when it is selected
    // against a file.
    ParsedRange parsed = http::parseRange(c.value);
    EXPECT_EQ(parsed.kind, c.kind) << c.value;
    EXPECT_EQ(parsed.items, c.items) << c.value;
  }
}

TEST(ParseRange, TooManyRanges) {
  std::string value = "bytes=0-0";
  // Starting at 1 after the initial 0-0 gives exactly kMaxRanges ranges, the largest count that
  // still parses.
  for (std::size_t i = 1; i < http::kMaxRanges; ++i)
    value += "," + std::to_string(i) + "-" + std::to_string(i);
  EXPECT_EQ(http::parseRange(value).kind, Kind::Bytes);
  EXPECT_EQ(http::parseRange(value).items.size(), http::kMaxRanges);
  // The added range is well-formed by itself, so the count alone must change the kind.
  value += ",1000-1000";
  EXPECT_EQ(http::parseRange(value).kind, Kind::TooMany);
}

TEST(SelectRanges, AgainstTenBytes) {
  struct Case {
    std::string value;
    // Whole also covers ranges that add up to more than the size: 0-5,-5 is 6 + 5 = 11 bytes of
    // 10, while 0-4,3-7 is 5 + 5 = 10 and stays Partial.
    Verdict verdict;
    // Offset and length, not first and last: bytes=8-20 is cut at the end of the file and becomes
    // {8, 2}. Empty unless the verdict is Partial.
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", Verdict::Whole, {}},
      {"bytes=0-0", Verdict::Partial, {{0, 1}}},
      {"bytes=0-9", Verdict::Partial, {{0, 10}}},
      {"bytes=9-9", Verdict::Partial, {{9, 1}}},
      {"bytes=5-", Verdict::Partial, {{5, 5}}},
      {"bytes=8-20", Verdict::Partial, {{8, 2}}},
      {"bytes=0-99999999999999999999999", Verdict::Partial, {{0, 10}}},
      {"bytes=-3", Verdict::Partial, {{7, 3}}},
      {"bytes=-10", Verdict::Partial, {{0, 10}}},
      {"bytes=-11", Verdict::Partial, {{0, 10}}},
      {"bytes=-99999999999999999999999", Verdict::Partial, {{0, 10}}},
      {"bytes=0-1,4-5", Verdict::Partial, {{0, 2}, {4, 2}}},
      {"bytes=4-5,0-1", Verdict::Partial, {{4, 2}, {0, 2}}},  // the order asked for
      {"bytes=1-1,20-30", Verdict::Partial, {{1, 1}}},        // unsatisfiable ones left out
      {"bytes=-0,2-2", Verdict::Partial, {{2, 1}}},
      {"bytes=0-4,3-7", Verdict::Partial, {{0, 5}, {3, 5}}},  // overlap within the size
      {"bytes=10-", Verdict::Unsatisfiable, {}},
      {"bytes=10-20", Verdict::Unsatisfiable, {}},
      {"bytes=99999999999999999999999-", Verdict::Unsatisfiable, {}},
      {"bytes=-0", Verdict::Unsatisfiable, {}},
      {"bytes=10-,12-13", Verdict::Unsatisfiable, {}},
      {"bytes=3-2", Verdict::Unsatisfiable, {}},
      {"bytes=x", Verdict::Unsatisfiable, {}},
      {"garbage", Verdict::Unsatisfiable, {}},
      {"bytes=0-9,0-9", Verdict::Whole, {}},  // more than the file: the file instead
      {"bytes=0-5,-5", Verdict::Whole, {}},
      {"bytes=-6,-6", Verdict::Whole, {}},
      {"items=0-1", Verdict::Whole, {}},
  };
  for (const Case& c : cases) {
    RangeSelection selection = http::selectRanges(c.value, 10);
    EXPECT_EQ(selection.verdict, c.verdict) << c.value;
    EXPECT_EQ(selection.ranges, c.ranges) << c.value;
  }
}

TEST(SelectRanges, EmptyAndHugeFiles) {
  // With no bytes at all there is no position to start from, so even an open range and a suffix
  // fail. A missing header still means the whole, empty file.
  EXPECT_EQ(http::selectRanges("bytes=0-", 0).verdict, Verdict::Unsatisfiable);
  EXPECT_EQ(http::selectRanges("bytes=-5", 0).verdict, Verdict::Unsatisfiable);
  EXPECT_EQ(http::selectRanges("", 0).verdict, Verdict::Whole);
  constexpr std::uint64_t k6GiB = 6ull << 30;
  // 5368709120 is 5 << 30, so 1 << 30 bytes remain. Offset and size both exceed 32 bits.
  RangeSelection tail = http::selectRanges("bytes=5368709120-", k6GiB);
  ASSERT_EQ(tail.verdict, Verdict::Partial);
  EXPECT_EQ(tail.ranges, (std::vector<ByteRange>{{5ull << 30, 1ull << 30}}));
  // The largest possible size: the start is kMax - 1, and computing the end must not overflow.
  RangeSelection suffix = http::selectRanges("bytes=-1", kMax);
  ASSERT_EQ(suffix.verdict, Verdict::Partial);
  EXPECT_EQ(suffix.ranges, (std::vector<ByteRange>{{kMax - 1, 1}}));
  // The running total never wraps, however large the lengths.
  EXPECT_EQ(http::selectRanges("bytes=0-,0-,0-", kMax).verdict, Verdict::Whole);
}

TEST(ContentRange, Form) {
  EXPECT_EQ(http::contentRange({0, 1}, 10), "bytes 0-0/10");
  // The header names the last byte inclusively: offset 7 with length 3 ends at 7 + 3 - 1 = 9.
  EXPECT_EQ(http::contentRange({7, 3}, 10), "bytes 7-9/10");
  EXPECT_EQ(http::contentRange({5ull << 30, 4}, 6ull << 30),
            "bytes 5368709120-5368709123/6442450944");
}

TEST(LayoutMultipart, ExactBytesAndLength) {
  std::vector<ByteRange> ranges{{0, 2}, {4, 3}};
  http::MultipartLayout layout = http::layoutMultipart(ranges, "text/plain", 10, "BOUND");
  EXPECT_EQ(layout.contentType, "multipart/byteranges; boundary=BOUND");
  ASSERT_EQ(layout.parts.size(), 2u);
  EXPECT_EQ(layout.parts[0].head,
            "--BOUND\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n");
  // Heads after the first begin with the CRLF that closes the preceding data, so the data itself
  // can be written without any separator.
  EXPECT_EQ(layout.parts[1].head,
            "\r\n--BOUND\r\nContent-Type: text/plain\r\nContent-Range: bytes 4-6/10\r\n\r\n");
  EXPECT_EQ(layout.parts[1].range, (ByteRange{4, 3}));
  EXPECT_EQ(layout.tail, "\r\n--BOUND--\r\n");
  // Puts the body together as a sender would, head then data for each part and the tail last. The
  // announced length must count the 2 + 3 data bytes as well as the framing.
  std::string body = layout.parts[0].head + "01" + layout.parts[1].head + "456" + layout.tail;
  EXPECT_EQ(layout.contentLength, body.size());
}

TEST(RandomBoundary, HexAndDifferentEachTime) {
  std::string a = http::randomBoundary(), b = http::randomBoundary();
  // The fixed size matters: multipart lengths for the same ranges then agree between responses
  // although their boundaries differ.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
