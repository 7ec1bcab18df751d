// Byte ranges (RFC 7233): the Range header parsed, then matched against a file's size.
#include <charconv>
#include <limits>

#include "platform/http/files.hpp"
#include "platform/text/text.hpp"

namespace http {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// 1*DIGIT, all of `text`; values beyond 64 bits saturate, since a position past any
// file's end means the same whatever its size.
bool number(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) value = kSaturated;
  return end == text.data() + text.size();
}

bool rangeSpec(std::string_view text, RangeSpec& item) {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  item = RangeSpec{};
  if (dash == 0) {  // suffix range = "-" suffix-length
    item.suffix = true;
    return number(text.substr(1), item.first);
  }
  if (!number(text.substr(0, dash), item.first)) return false;
  std::string_view last = text.substr(dash + 1);
  if (last.empty()) return true;
  std::uint64_t value = 0;
  if (!number(last, value)) return false;
  // RFC 7233 2.1: a range whose last-byte-pos is below its first-byte-pos is invalid.
  if (value < item.first) return false;
  item.last = value;
  return true;
}

}  // namespace

ParsedRange parseRange(std::string_view value) {
  ParsedRange parsed;
  value = trim(value);
  std::size_t equals = value.find('=');
  if (equals == std::string_view::npos) return parsed;
  // RFC 7233 3.1: "An origin server MUST ignore a Range header field that contains a
  // range unit it does not understand."
  if (!text::equalsIgnoringCase(value.substr(0, equals), "bytes")) {
    parsed.kind = ParsedRange::Kind::OtherUnit;
    return parsed;
  }
  std::string_view set = value.substr(equals + 1);
  while (true) {
    std::size_t comma = set.find(',');
    // RFC 7230 7: empty list elements are accepted and ignored.
    std::string_view element = trim(set.substr(0, comma));
    if (!element.empty()) {
      if (parsed.items.size() == kMaxRanges) {
        parsed.kind = ParsedRange::Kind::TooMany;
        parsed.items.clear();
        return parsed;
      }
      RangeSpec item;
      if (!rangeSpec(element, item)) {
        parsed.items.clear();
        return parsed;
      }
      parsed.items.push_back(item);
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  parsed.kind = parsed.items.empty() ? ParsedRange::Kind::Malformed : ParsedRange::Kind::Bytes;
  return parsed;
}

RangeSelection selectRanges(std::string_view value, std::uint64_t size) {
  RangeSelection selection;
  if (trim(value).empty()) return selection;
  ParsedRange parsed = parseRange(value);
  if (parsed.kind == ParsedRange::Kind::OtherUnit || parsed.kind == ParsedRange::Kind::TooMany) {
    return selection;
  }
  selection.verdict = RangeSelection::Verdict::Unsatisfiable;
  if (parsed.kind == ParsedRange::Kind::Malformed) return selection;

  // RFC 7233 2.1: a set is satisfiable when one of its ranges starts before the end of
  // the file or is a suffix range of non-zero length; the others are left out. An empty
  // file has no byte to select.
  std::uint64_t total = 0;
  for (const RangeSpec& item : parsed.items) {
    ByteRange range;
    if (item.suffix) {
      if (item.first == 0 || size == 0) continue;
      range.length = std::min(item.first, size);
      range.first = size - range.length;
    } else {
      if (item.first >= size) continue;
      std::uint64_t last = std::min(item.last.value_or(kSaturated), size - 1);
      range.first = item.first;
      range.length = last - item.first + 1;
    }
    // Overlapping ranges that ask for more than the file are answered with the file.
    // (`total` never exceeds `size`, so the subtraction can't wrap.)
    if (range.length > size - total) {
      selection.verdict = RangeSelection::Verdict::Whole;
      selection.ranges.clear();
      return selection;
    }
    total += range.length;
    selection.ranges.push_back(range);
  }
  if (!selection.ranges.empty()) selection.verdict = RangeSelection::Verdict::Partial;
  return selection;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

}  // namespace http
