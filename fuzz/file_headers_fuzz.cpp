// The file server's header parsing: Range, If-Range, the conditional headers and
// HTTP-dates.
//
// Properties: selected ranges lie inside the file, are non-empty, never add up to more
// than the file and never exceed the limit on their number; an unparsable Range never
// selects part of a file; parsed range items written back as text parse the same; a
// multipart layout's length is the sum of its pieces; a date that parses writes as an
// IMF-fixdate that parses to the same second; If-Modified-Since alone is a plain
// comparison of seconds, and a failed If-Match or a 304 for a method that changes
// things never happens.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/http/files.hpp"
#include "platform/http/http.hpp"

namespace {

using fuzzing::require;

// Seconds of 0001-01-01 and 9999-12-31 23:59:59: the years an IMF-fixdate can write.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kLastSecond = 253402300799;

// Writes items back in the form parseRange takes. For a suffix item `first` holds the number of
// bytes counted from the end, so it goes after the dash: the items 0 to 99, 500 with no last, and
// suffix 20 give "bytes=0-99,500-,-20".
std::string itemsText(const std::vector<http::RangeSpec>& items) {
  std::string text = "bytes=";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ",";
    const http::RangeSpec& s = items[i];
    if (s.suffix) {
      text += "-" + std::to_string(s.first);
    } else {
      text += std::to_string(s.first) + "-";
      if (s.last) text += std::to_string(*s.last);
    }
  }
  return text;
}

// Parses the same text twice, directly and through selectRanges, so that the verdict can be held
// against what the parser made of it.
void checkRanges(const std::string& value, std::uint64_t size) {
  http::ParsedRange parsed = http::parseRange(value);
  http::RangeSelection selection = http::selectRanges(value, size);
  using Kind = http::ParsedRange::Kind;
  using Verdict = http::RangeSelection::Verdict;
  if (parsed.kind == Kind::Bytes) {
    require(!parsed.items.empty() && parsed.items.size() <= http::kMaxRanges, "item count");
    for (const http::RangeSpec& s : parsed.items) {
      // Only an item with both ends has an order to check: a suffix has a count in `first`, and an
      // open item has no last.
      require(s.suffix || !s.last || *s.last >= s.first, "a item that ends before it begins");
    }
    http::ParsedRange again = http::parseRange(itemsText(parsed.items));
    require(again.kind == Kind::Bytes && again.items == parsed.items, "items don't read back");
  } else {
    require(parsed.items.empty(), "items without a bytes range");
    require(selection.verdict != Verdict::Partial, "an unparsable range selected a part");
  }
  if (selection.verdict != Verdict::Partial) {
    require(selection.ranges.empty(), "ranges without a partial reply");
    return;
  }
  require(selection.ranges.size() <= http::kMaxRanges, "too many ranges");
  std::uint64_t total = 0;
  for (const http::ByteRange& r : selection.ranges) {
    // The order of the tests matters: `first < size` comes before the subtraction, which would
    // otherwise wrap. Comparing with `size - r.first` avoids the sum `first + length`, which can
    // pass 64 bits since the file size is arbitrary. With size 0 no range passes.
    require(r.length > 0 && r.first < size && r.length <= size - r.first, "a range outside");
    total += r.length;
    require(total <= size, "ranges adding up to more than the file");
  }
  // A single selected range is laid out too. The type and boundary can be fixed, because only
  // lengths are compared.
  http::MultipartLayout layout =
      http::layoutMultipart(selection.ranges, "text/plain", size, "0123456789abcdef");
  std::uint64_t length = layout.tail.size();
  for (const auto& part : layout.parts) length += part.head.size() + part.range.length;
  require(layout.contentLength == length, "a multipart length that doesn't add up");
}

void checkDate(const std::string& text, std::int64_t seconds) {
  if (std::optional<std::int64_t> parsed = http::parseHttpDate(text, 2026)) {
    // A date outside the writable years may parse, but it is not held to the round trip.
    if (*parsed >= kFirstSecond && *parsed <= kLastSecond) {
      require(http::parseHttpDate(http::httpDate(*parsed)) == *parsed, "a date doesn't read back");
    }
  }
  // Folds any 64-bit value into the writable years. The cast to unsigned keeps the remainder from
  // being negative, which would land before kFirstSecond. 0 gives kFirstSecond, and the largest
  // remainder gives kLastSecond.
  seconds = kFirstSecond +
            static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) %
                                      static_cast<std::uint64_t>(kLastSecond - kFirstSecond + 1));
  std::string written = http::httpDate(seconds);
  require(http::parseHttpDate(written) == seconds, "a written date doesn't read back");
  require(http::ifRangeAllows(written, seconds), "If-Range with the very date refused");
  // After kLastSecond this is a second no IMF-fixdate can write, which does no harm as it is only
  // compared.
  require(!http::ifRangeAllows(written, seconds + 1), "If-Range with another date allowed");
}

void checkPreconditions(FuzzedDataProvider& input, std::int64_t modified) {
  // The lower-case "get" counts as unsafe below, so method names must be compared with case. The
  // index range 0 to 5 has to follow the length of this list.
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "get"};
  std::string method = kMethods[input.ConsumeIntegralInRange(0, 5)];
  std::string ifMatch = input.ConsumeRandomLengthString(40);
  std::string ifUnmodifiedSince = input.ConsumeRandomLengthString(40);
  std::string ifNoneMatch = input.ConsumeRandomLengthString(40);
  std::string ifModifiedSince = input.ConsumeRandomLengthString(40);
  // Filled by position, and all four are strings, so a swapped pair would still compile.
  http::ConditionalHeaders all{ifMatch, ifUnmodifiedSince, ifNoneMatch, ifModifiedSince};
  http::Precondition outcome = http::evaluatePreconditions(method, all, modified);
  bool safe = method == "GET" || method == "HEAD";
  if (!safe) require(outcome != http::Precondition::NotModified, "304 for an unsafe method");

  http::ConditionalHeaders sinceOnly{};
  sinceOnly.ifModifiedSince = ifModifiedSince;
  std::optional<std::int64_t> since = http::parseHttpDate(ifModifiedSince);
  // Equality counts as unmodified: for a file modified at 100, a date of 100 gives NotModified and
  // 99 gives Proceed. A date that doesn't parse is ignored.
  http::Precondition expected = safe && since && modified <= *since
                                    ? http::Precondition::NotModified
                                    : http::Precondition::Proceed;
  require(http::evaluatePreconditions(method, sinceOnly, modified) == expected,
          "If-Modified-Since is not a comparison of seconds");

  http::ConditionalHeaders star{};
  star.ifMatch = "*";
  star.ifNoneMatch = ifNoneMatch;
  star.ifModifiedSince = ifModifiedSince;
  // With a non-empty If-None-Match a failure is accepted, since that header can fail the request
  // by itself.
  require(http::evaluatePreconditions(method, star, modified) != http::Precondition::Failed ||
              !ifNoneMatch.empty(),
          "If-Match: * failed for a file that exists");

  std::string range = input.ConsumeRandomLengthString(40);
  if (!range.empty() && (range.front() == '"' || range.starts_with("W/"))) {
    require(!http::ifRangeAllows(range, modified), "an entity tag matched");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto fileSize = input.ConsumeIntegral<std::uint64_t>();
  // Small sizes let ranges of a few digits fall inside or across the end of the file.
  if (input.ConsumeBool()) fileSize %= 4096;
  std::int64_t seconds = input.ConsumeIntegral<std::int64_t>();
  std::string date = input.ConsumeRandomLengthString(64);
  // The signed remainder keeps its sign, so times before 1970 are tried too. This must run before
  // the remaining bytes are taken, or its headers would all be empty.
  checkPreconditions(input, seconds % (kLastSecond + 1));
  std::string range = input.ConsumeRemainingBytesAsString();
  checkRanges(range, fileSize);
  checkDate(date, seconds);
  checkDate(range, seconds);
  return 0;
}
