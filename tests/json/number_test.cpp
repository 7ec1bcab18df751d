// The reader's numbers by difference against std::from_chars: for generated decimal
// texts of every shape, the value read is bit for bit the one from_chars gives, and the
// range error comes exactly where from_chars finds the number too large, whichever way
// the text is cut into pieces.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/json/json.hpp"

namespace {

using json::Value;

// A fixed generator: the same texts every run.
class Random {
 public:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 11;
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
  bool oneIn(std::size_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_ = 2026;
};

// Decimal arithmetic on digit strings, for integers far past 64 bits.
std::string times(std::string_view decimal, std::uint32_t factor) {
  std::string out(decimal.size(), '0');
  std::uint64_t carry = 0;
  for (std::size_t i = decimal.size(); i-- > 0;) {
    std::uint64_t d = static_cast<std::uint64_t>(decimal[i] - '0') * factor + carry;
    out[i] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  while (carry != 0) {
    out.insert(out.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
  return out;
}

std::string powerOfTwo(int exponent, std::uint32_t factor) {
  std::string out = std::to_string(factor);
  for (int i = 0; i < exponent; ++i) out = times(out, 2);
  return out;
}

// decimal + 1 or decimal - 1 (decimal > 0).
std::string step(std::string decimal, int delta) {
  std::size_t i = decimal.size();
  if (delta > 0) {
    while (i > 0 && decimal[i - 1] == '9') decimal[--i] = '0';
    if (i == 0) return "1" + decimal;
    ++decimal[i - 1];
    return decimal;
  }
  while (i > 0 && decimal[i - 1] == '0') decimal[--i] = '9';
  --decimal[i - 1];
  if (decimal.size() > 1 && decimal[0] == '0') decimal.erase(0, 1);
  return decimal;
}

std::string randomDigits(Random& random, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + random.below(10));
  return out;
}

// Lengths where something changes: the 15-17 digits of a double, the 19 that fit 64
// bits, 2^64's 20, the quoted 40, and the 309 of the largest double.
constexpr std::size_t kEdgeLengths[] = {1,  2,  15, 16, 17, 18,  19,  20,  21, 22,
                                        23, 39, 40, 41, 64, 308, 309, 310, 400};

// An integer part (no leading zeros) of 1 to 400 digits, or "0".
std::string integerPart(Random& random) {
  switch (random.below(7)) {
    case 0:
      return "0";
    case 1: {  // a multiple of 2^64, or of a higher power of it, maybe one off
      int power = 64 * static_cast<int>(1 + (random.oneIn(4) ? random.below(6) : 0));
      auto factor = static_cast<std::uint32_t>(random.oneIn(3) ? 1 : 1 + random.below(1u << 20));
      return step(powerOfTwo(power, factor), static_cast<int>(random.below(3)) - 1);
    }
    case 2: {  // around a multiple of 2^53, where doubles stop holding every integer
      auto factor = static_cast<std::uint32_t>(random.oneIn(3) ? 1 : 1 + random.below(4096));
      return step(powerOfTwo(53, factor), static_cast<int>(random.below(3)) - 1);
    }
    case 3:  // a power of ten
      return "1" + std::string(random.below(400), '0');
    case 4: {  // digits, then a long run of zeros
      std::string head = std::to_string(1 + random.below(999));
      return head + std::string(random.below(400 - head.size()), '0');
    }
    default: {
      std::size_t length = random.oneIn(2) ? kEdgeLengths[random.below(std::size(kEdgeLengths))]
                                           : 1 + random.below(400);
      return std::to_string(1 + random.below(9)) + randomDigits(random, length - 1);
    }
  }
}

// "" or "." and at least one digit: runs of zeros before and after the digits.
std::string fractionPart(Random& random) {
  if (random.oneIn(3)) return "";
  std::string out = ".";
  if (!random.oneIn(3)) out.append(random.oneIn(3) ? random.below(400) : random.below(25), '0');
  if (!random.oneIn(5)) out += randomDigits(random, random.below(30));
  if (random.oneIn(3)) out.append(random.below(400), '0');
  if (out.size() == 1) out += randomDigits(random, 1);
  return out;
}

// The place of the first digit that is not 0: 10^place. Nothing for a zero.
std::optional<long> firstDigitPlace(std::string_view integer, std::string_view fraction) {
  if (integer != "0") return static_cast<long>(integer.size()) - 1;
  std::size_t first = fraction.find_first_not_of("0.");
  if (first == std::string_view::npos) return std::nullopt;
  return -static_cast<long>(first);
}

// "" or an exponent; often one that puts the number just around the largest double
// (about 1.8e308) or the smallest (about 4.9e-324), or far past both.
std::string exponentPart(Random& random, std::optional<long> place) {
  if (random.oneIn(3)) return "";
  std::string out = random.oneIn(2) ? "e" : "E";
  long exponent = static_cast<long>(random.below(61)) - 30;
  std::size_t kind = random.below(6);
  if (place && kind == 0) exponent = 308 - *place + static_cast<long>(random.below(5)) - 2;
  if (place && kind == 1) exponent = -324 - *place + static_cast<long>(random.below(7)) - 3;
  std::string digits = std::to_string(std::labs(exponent));
  if (kind == 2) digits = "99999999999999999999" + randomDigits(random, random.below(5));
  if (random.oneIn(8)) digits.insert(0, std::string(1 + random.below(20), '0'));
  bool negative = kind == 2 ? random.oneIn(2) : exponent < 0;
  if (negative) {
    out += '-';
  } else if (random.oneIn(2)) {
    out += '+';
  }
  return out + digits;
}

std::string numberText(Random& random) {
  std::string integer = integerPart(random);
  std::string fraction = fractionPart(random);
  std::string exponent = exponentPart(random, firstDigitPlace(integer, fraction));
  return (random.oneIn(3) ? "-" : "") + integer + fraction + exponent;
}

// What the reader must make of a number: from_chars's value, or a range error when
// from_chars finds it out of range and strtod (a second, independent conversion) says
// it is too large rather than too small; too small reads as zero with the sign.
struct Expected {
  bool tooLarge = false;
  double value = 0;
};

Expected reference(const std::string& text) {
  double value = 0;
  auto [rest, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(rest, text.data() + text.size()) << "from_chars stopped inside " << text;
  if (status == std::errc::result_out_of_range) {
    if (std::isinf(std::strtod(text.c_str(), nullptr))) return {true, 0};
    return {false, text[0] == '-' ? -0.0 : 0.0};
  }
  EXPECT_EQ(status, std::errc()) << text;
  return {false, value};
}

std::string rangeErrorText(std::string_view text) {
  constexpr std::size_t kQuoted = 40;
  std::string quoted(text.substr(0, kQuoted));
  if (text.size() > kQuoted) quoted += "...";
  return "number " + quoted + " is out of range";
}

// Feeds the body in pieces ending at each of `cuts` (ascending), then the rest.
sys::Result<Value> readCut(std::string_view body, const std::vector<std::size_t>& cuts) {
  json::Reader reader;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reader.feed(body.substr(from, cut - from));
    from = cut;
  }
  reader.feed(body.substr(from));
  reader.finish();
  return reader.take();
}

void expectRead(const sys::Result<Value>& read, const std::string& text, const Expected& expected,
                const std::string& how) {
  if (expected.tooLarge) {
    EXPECT_EQ(read.error.text(), rangeErrorText(text)) << how;
    return;
  }
  ASSERT_TRUE(read.ok()) << how << ": " << read.error.text();
  const Value* n = read.value.find("n");
  ASSERT_NE(n, nullptr) << how;
  ASSERT_EQ(n->kind(), Value::Kind::Number) << how;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(n->asNumber()),
            std::bit_cast<std::uint64_t>(expected.value))
      << how << ": read " << n->asNumber() << ", from_chars " << expected.value;
}

// Splitting at every offset costs the square of the length; longer numbers are cut at
// a sample of offsets (each one a separate read) and fed one byte at a time.
constexpr std::size_t kSplitEverywhere = 48;
constexpr std::size_t kSampledCuts = 12;

void checkAllWays(const std::string& text) {
  SCOPED_TRACE(text);
  Expected expected = reference(text);
  const std::string prefix = "{\"n\":";
  const std::string body = prefix + text + "}";
  expectRead(json::read(body), text, expected, "whole");
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::size_t> offsets;
  if (text.size() <= kSplitEverywhere) {
    for (std::size_t i = 0; i <= text.size(); ++i) offsets.push_back(prefix.size() + i);
  } else {
    for (std::size_t k = 0; k <= kSampledCuts; ++k) {
      offsets.push_back(prefix.size() + text.size() * k / kSampledCuts);
    }
  }
  for (std::size_t at : offsets) {
    expectRead(readCut(body, {at}), text, expected, "split at " + std::to_string(at));
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < body.size(); ++i) everyByte.push_back(i);
  expectRead(readCut(body, everyByte), text, expected, "one byte at a time");
}

TEST(JsonNumbers, GeneratedTextsReadAsFromCharsDoes) {
  Random random;
  constexpr int kTexts = 4000;
  int tooLarge = 0, tooSmall = 0, longOnes = 0;
  for (int i = 0; i < kTexts; ++i) {
    std::string text = numberText(random);
    Expected expected = reference(text);
    tooLarge += expected.tooLarge;
    tooSmall += !expected.tooLarge && expected.value == 0 &&
                text.find_first_of("123456789") != std::string::npos;
    longOnes += text.size() > 100;
    checkAllWays(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The generator must reach the edges it is meant to.
  EXPECT_GT(tooLarge, kTexts / 20);
  EXPECT_GT(tooSmall, kTexts / 20);
  EXPECT_GT(longOnes, kTexts / 5);
}

TEST(JsonNumbers, TextsAroundTheEdges) {
  const std::string twoTo64 = powerOfTwo(64, 1);
  const std::string twoTo53 = powerOfTwo(53, 1);
  std::vector<std::string> texts = {
      // The wrap of a 64-bit significand, with a fraction after it.
      twoTo64 + ".0",
      twoTo64 + ".25",
      times(twoTo64, 100) + ".25",
      times(twoTo64, 7) + ".5e-3",
      twoTo64 + "." + std::string(30, '0') + "1",
      "-" + twoTo64 + ".0",
      step(twoTo64, -1) + ".5",
      step(twoTo64, 1) + ".5",
      powerOfTwo(128, 1) + ".0",
      "0." + twoTo64,
      "0.000" + twoTo64 + "e3",
      // 2^53 and its neighbours, which the exact shortcut sits on.
      twoTo53,
      step(twoTo53, 1),
      step(twoTo53, -1),
      step(twoTo53, 1) + ".0",
      twoTo53 + "e-22",
      step(twoTo53, 1) + "e22",
      twoTo53 + "e23",
      "0." + twoTo53 + "e16",
      // 19 and 20 significant digits, with and without zeros around them.
      "9999999999999999999",
      "10000000000000000000",
      "0.0000000000000000000009999999999999999999",
      "1000000000000000000000.0000000000000000000001",
      "12345678901234567890e-20",
      // Long runs of zeros before and after the point.
      "0." + std::string(1000, '0') + "1e1000",
      std::string("1") + std::string(1000, '0') + "e-1000",
      "1." + std::string(1000, '0') + "1",
      "0." + std::string(1000, '0'),
      // The overflow edge: the largest double, the halfway point above it, and past it.
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "179769313486231570" + std::string(291, '0'),
      "179769313486231581" + std::string(291, '0'),
      "0.17976931348623157e309",
      "-1.7976931348623159e308",
      // The underflow edge: the least subnormal, half of it, and below.
      "4.9406564584124654e-324",
      "2.4703282292062328e-324",
      "2.4703282292062327e-324",
      "-2.4703282292062327e-324",
      "1e-324",
      "3e-324",
      "2.2250738585072011e-308",
      "2.2250738585072014e-308",
      "1e-400",
      "-1e-400",
      // Negative zero in every form.
      "-0",
      "-0.0",
      "-0e0",
      "-0E+99999999999999999999",
      "-0.000e-5",
      "-0." + std::string(500, '0'),
      // Exponents with leading zeros, and far past any double.
      "1e0000000000000000000000000001",
      "1e-000308",
      "1e99999999999999999999999",
      "1e-99999999999999999999999",
      "0.0e99999999999999999999999",
  };
  for (const std::string& text : texts) {
    checkAllWays(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Of several numbers too large, the first in the text is the one named.
TEST(JsonNumbers, FirstNumberTooLargeIsNamed) {
  Random random;
  constexpr int kDocuments = 500;
  for (int i = 0; i < kDocuments; ++i) {
    std::vector<std::string> texts;
    std::string body = "{\"z\":[";
    for (std::size_t k = 0, n = 1 + random.below(5); k < n; ++k) {
      texts.push_back(numberText(random));
      body += (k > 0 ? "," : "") + texts.back();
    }
    body += "]}";
    SCOPED_TRACE(body);
    std::string expected;
    for (const std::string& text : texts) {
      if (reference(text).tooLarge) {
        expected = rangeErrorText(text);
        break;
      }
    }
    sys::Result<Value> read = json::read(body);
    EXPECT_EQ(read.error.text(), expected);
  }
}

}  // namespace
