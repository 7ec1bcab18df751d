// The JSON writer on documents built from the input.
//
// The builder takes its choices from the input and is bounded: at most kMaxNodes values,
// kMaxDepth levels by recursion, and chains of arrays up to kMaxChain deep built in a
// loop (past the reader's nesting limit, which the writer must not care about).
// Properties: a document with a non-finite number fails to write and leaves the output
// as it was; any other is written as UTF-8 without raw < > & U+2028 U+2029 or control
// bytes, in both layouts; within the reader's nesting limit both texts read back to the
// document (integers as the nearest double) when its strings are UTF-8, and to a
// document that reads back as itself when they are not; past the limit they fail. Each
// finite number is written with std::to_chars' shortest digits (plain notation for
// 1e-6 <= |x| < 1e21, else an exponent), and from_chars and the reader read the text
// back to the same bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "platform/json/json.hpp"
#include "tests/support/json_values.hpp"

namespace {

using fuzzing::require;

constexpr int kMaxNodes = 400;
constexpr int kMaxDepth = 24;
constexpr std::size_t kMaxChain = json::Reader::kMaxDepth + 50;
constexpr std::size_t kMaxString = 48;
// The indented text of a chain grows with the square of its depth; past this depth
// only the compact one is checked.
constexpr std::size_t kMaxIndentedHeight = 300;

// A document and the one its text must read back as.
struct Pair {
  json::Value document;
  json::Value expected;
  std::size_t height = 0;  // containers open at once at the deepest point
};

class Builder {
 public:
  explicit Builder(FuzzedDataProvider& input) : input_(input) {}

  Pair top() {
    if (input_.ConsumeIntegralInRange(0, 15) == 0) return {};
    return object(0);
  }

  bool stringsValid() const { return stringsValid_; }
  bool finite() const { return finite_; }
  const std::vector<double>& numbers() const { return numbers_; }

 private:
  std::string text() {
    std::string s = input_.ConsumeRandomLengthString(kMaxString);
    if (!fuzzing::validUtf8(s)) stringsValid_ = false;
    return s;
  }

  double number() {
    switch (input_.ConsumeIntegralInRange(0, 3)) {
      case 0: {
        std::uint64_t bits = input_.ConsumeIntegral<std::uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 1:
        return static_cast<double>(input_.ConsumeIntegral<std::int32_t>()) /
               static_cast<double>(input_.ConsumeIntegralInRange<std::int32_t>(1, 1000000));
      case 2:
        return std::ldexp(1.0, input_.ConsumeIntegralInRange(-1080, 1030));
      default:
        return input_.ConsumeFloatingPoint<double>();
    }
  }

  Pair value(std::size_t level) {
    ++nodes_;
    bool containers = nodes_ < kMaxNodes && level < kMaxDepth && input_.remaining_bytes() > 0;
    switch (input_.ConsumeIntegralInRange(0, containers ? 8 : 5)) {
      case 0:
        return {};
      case 1: {
        bool b = input_.ConsumeBool();
        return {json::Value(b), json::Value(b)};
      }
      case 2: {
        double d = number();
        if (!std::isfinite(d)) finite_ = false;
        numbers_.push_back(d);
        return {json::Value(d), json::Value(d)};
      }
      case 3: {
        auto i = input_.ConsumeIntegral<std::int64_t>();
        return {json::Value(i), json::Value(static_cast<double>(i))};
      }
      case 4:
      case 5: {
        std::string s = text();
        return {json::Value(s), json::Value(s)};
      }
      case 6:
        return array(level);
      case 7:
        return object(level);
      default:
        return chain(level);
    }
  }

  Pair array(std::size_t level) {
    json::Array a, b;
    std::size_t height = 0;
    int count = input_.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count && nodes_ < kMaxNodes; ++i) {
      Pair p = value(level + 1);
      height = std::max(height, p.height);
      a.push_back(std::move(p.document));
      b.push_back(std::move(p.expected));
    }
    return {json::Value(std::move(a)), json::Value(std::move(b)), height + 1};
  }

  Pair object(std::size_t level) {
    json::Object a, b;
    // Of equal keys only the last member stays, and only its height counts.
    std::map<std::string, std::size_t> heights;
    int count = input_.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count && nodes_ < kMaxNodes; ++i) {
      std::string key = text();
      Pair p = value(level + 1);
      heights[key] = p.height;
      a.push_back({key, std::move(p.document)});
      b.push_back({key, std::move(p.expected)});
    }
    json_test::normalizeObject(a);
    json_test::normalizeObject(b);
    std::size_t height = 0;
    for (const auto& [key, h] : heights) height = std::max(height, h);
    return {json::Value(std::move(a)), json::Value(std::move(b)), height + 1};
  }

  // Arrays nested `length` deep around one value, built without recursion.
  Pair chain(std::size_t level) {
    // Mostly short; now and then around the reader's limit, which is what matters there.
    std::size_t length =
        input_.ConsumeIntegralInRange(0, 15) == 0
            ? input_.ConsumeIntegralInRange<std::size_t>(kMaxChain - 100, kMaxChain)
            : input_.ConsumeIntegralInRange<std::size_t>(1, 64);
    Pair inner = value(level + 1);
    for (std::size_t i = 0; i < length; ++i) {
      json::Array a, b;
      a.push_back(std::move(inner.document));
      b.push_back(std::move(inner.expected));
      inner = {json::Value(std::move(a)), json::Value(std::move(b)), inner.height + 1};
    }
    return inner;
  }

  FuzzedDataProvider& input_;
  int nodes_ = 0;
  bool stringsValid_ = true;
  bool finite_ = true;
  std::vector<double> numbers_;
};

__attribute__((no_sanitize("coverage"))) void requireClean(std::string_view text, bool indented) {
  require(fuzzing::validUtf8(text), "the text is not UTF-8");
  for (unsigned char c : text) {
    require(c != '<' && c != '>' && c != '&', "a raw < > or &");
    require(c >= 0x20 || (indented && (c == '\n' || c == '\t')), "a raw control byte");
  }
  require(text.find("\xE2\x80\xA8") == std::string_view::npos &&
              text.find("\xE2\x80\xA9") == std::string_view::npos,
          "a raw line or paragraph separator");
}

sys::Result<json::Value> readBack(const std::string& text) {
  json::Reader reader;
  std::size_t used = reader.feed(text);
  reader.finish();
  sys::Result<json::Value> result = reader.take();
  if (result.ok()) require(used == text.size(), "the reader stopped short of the text's end");
  return result;
}

// The significant digits of a decimal text: no sign, point or exponent, no zeros at
// either end.
__attribute__((no_sanitize("coverage"))) std::string significantDigits(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "";
  return digits.substr(first, digits.find_last_not_of('0') + 1 - first);
}

void requireShortestRoundTrip(double x) {
  std::string text;
  require(!json::writeCompact(json::Value(x), text), "a finite number failed to write");
  double back = 0;
  auto [rest, status] = std::from_chars(text.data(), text.data() + text.size(), back);
  require(status == std::errc() && rest == text.data() + text.size(),
          "a number text from_chars refuses");
  require(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(x),
          "a number text reads back to other bits");
  char shortest[64];
  char* end =
      std::to_chars(shortest, shortest + sizeof shortest, x, std::chars_format::scientific).ptr;
  require(significantDigits(text) == significantDigits(std::string_view(shortest, end - shortest)),
          "a number text is not to_chars' shortest digits");
  double magnitude = std::fabs(x);
  bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  require(plain == (text.find('e') == std::string::npos), "a number in the wrong notation");
  sys::Result<json::Value> read = json::read("{\"n\":" + text + "}");
  require(read.ok(), "a number text the reader refuses");
  require(std::bit_cast<std::uint64_t>(read.value.find("n")->asNumber()) ==
              std::bit_cast<std::uint64_t>(x),
          "a number text the reader reads to other bits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Builder builder(input);
  Pair pair = builder.top();

  const std::string before = "kept";
  bool checkIndented = pair.height <= kMaxIndentedHeight;
  std::string compact = before;
  std::string indented = before;
  sys::Error compactError = json::writeCompact(pair.document, compact);
  sys::Error indentedError = checkIndented ? json::writeIndented(pair.document, indented, "", "\t")
                                           : json::writeCompact(pair.document, indented);
  if (!builder.finite()) {
    require(compactError && indentedError, "a non-finite number was written");
    require(!compactError.text().empty(), "a failed write without a text");
    require(compact == before && indented == before, "a failed write changed the output");
    return 0;
  }
  require(!compactError && !indentedError, "a finite document failed to write");
  for (double x : builder.numbers()) requireShortestRoundTrip(x);
  compact.erase(0, before.size());
  indented.erase(0, before.size());
  requireClean(compact, false);
  requireClean(indented, true);
  sys::Result<json::Value> fromCompact = readBack(compact);
  sys::Result<json::Value> fromIndented = readBack(indented);
  if (pair.height > json::Reader::kMaxDepth) {
    require(!fromCompact.ok() && !fromIndented.ok(), "nesting past the limit was read");
    return 0;
  }
  require(fromCompact.ok() && fromIndented.ok(), "a written text does not read back");
  require(json_test::equal(fromCompact.value, fromIndented.value),
          "the two layouts read differently");
  if (builder.stringsValid()) {
    require(json_test::equal(fromCompact.value, pair.expected), "the text reads back differently");
    return 0;
  }
  // Repaired strings: the repaired document is stable under writing and reading.
  std::string again;
  require(!json::writeCompact(fromCompact.value, again), "a repaired document failed to write");
  sys::Result<json::Value> twice = readBack(again);
  require(twice.ok() && json_test::equal(twice.value, fromCompact.value), "repair is not stable");
  return 0;
}
