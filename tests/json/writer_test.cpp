/*
 * Checks JSON output byte for byte, both for whole values written compactly or indented and for
 * text built call by call through a stream writer. Tables pair an input with its exact expected
 * text, and small helpers turn a value into a string so that the tests can compare the two.
 * Numbers are also held against an independent layout of to_chars digits and, over the full range
 * of exponents, read back to the same bits. The last test writes and compares very deep values on
 * a thread with a small stack, which leaves its verdicts in a shared struct that is read only
 * after the join.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/value_builders.hpp"
#include "platform/json/json.hpp"
#include "support/json_values.hpp"

namespace {

using json::Value;
using namespace value_builders;

// The check on the error is non-fatal, so the text is returned even after a failed write and the
// caller's own comparison still runs and reports.
std::string compact(const Value& value) {
  std::string out;
  sys::Error error = json::writeCompact(value, out);
  EXPECT_FALSE(error) << error.text();
  return out;
}

// The configuration file's layout: no prefix, two blanks per level.
std::string indented(const Value& value) {
  std::string out;
  sys::Error error = json::writeIndented(value, out, "", "  ");
  EXPECT_FALSE(error) << error.text();
  return out;
}

// The value is built by a captureless lambda stored as a function pointer, so no json::Value is
// constructed until the test calls make. The two views point at string literals, which live as
// long as the program.
struct LayoutCase {
  const char* name;
  Value (*make)();
  std::string_view compact;
  std::string_view indented;
};

const LayoutCase kLayoutCases[] = {
    {"members reordered, array inside",
     [] { return obj(mem("b", num(1)), mem("a", arr(num(1), num(2)))); }, R"({"a":[1,2],"b":1})",
     "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}"},
    {"object inside object", [] { return obj(mem("a", obj(mem("x", arr()))), mem("b", num(2))); },
     R"({"a":{"x":[]},"b":2})", "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": 2\n}"},
    {"empty object", [] { return obj(); }, "{}", "{}"},
    {"empty array", [] { return arr(); }, "[]", "[]"},
    {"null document", [] { return Value(); }, "null", "null"},
    {"empty containers stay on the key's line",
     [] { return obj(mem("f", arr()), mem("e", obj())); }, R"({"e":{},"f":[]})",
     "{\n  \"e\": {},\n  \"f\": []\n}"},
    {"nested arrays", [] { return arr(arr(), arr(arr())); }, "[[],[[]]]",
     "[\n  [],\n  [\n    []\n  ]\n]"},
    {"key byte order",
     [] {
       // The keys are given in reverse. Order goes by unsigned byte: B is 0x42, a is 0x61, z is
       // 0x7a and the accented letter starts with 0xc3. A comparison of signed chars would put
       // that last key first, and a key that is a prefix of another, as a is of ab, comes before
       // it.
       return obj(mem("\xc3\xa9", num(5)), mem("z", num(4)), mem("ab", num(3)), mem("a", num(2)),
                  mem("B", num(1)));
     },
     "{\"B\":1,\"a\":2,\"ab\":3,\"z\":4,\"\xc3\xa9\":5}",
     "{\n  \"B\": 1,\n  \"a\": 2,\n  \"ab\": 3,\n  \"z\": 4,\n  \"\xc3\xa9\": 5\n}"},
    {"scalars",
     [] { return arr(Value(true), Value(false), Value(), str("s"), integer(-5), num(0.5)); },
     R"([true,false,null,"s",-5,0.5])", "[\n  true,\n  false,\n  null,\n  \"s\",\n  -5,\n  0.5\n]"},
    {"punctuation inside strings is copied", [] { return arr(str("a, b"), str("{[: ]}")); },
     R"(["a, b","{[: ]}"])", "[\n  \"a, b\",\n  \"{[: ]}\"\n]"},
    {"escaped key", [] { return obj(mem("<\x80\n", Value(true))); }, R"({"\u003c\ufffd\n":true})",
     "{\n  \"\\u003c\\ufffd\\n\": true\n}"},
    {"top-level string", [] { return str("x"); }, R"("x")", R"("x")"},
};

TEST(JsonWriter, LayoutsMatchExactBytes) {
  for (const LayoutCase& c : kLayoutCases) {
    Value value = c.make();
    EXPECT_EQ(compact(value), c.compact) << c.name;
    EXPECT_EQ(indented(value), c.indented) << c.name;
  }
}

// The first line has no prefix because no line break comes before it; the caller supplies whatever
// stands there. After each break the prefix comes first and the indent units follow it.
TEST(JsonWriter, PrefixFollowsEveryLineBreakOnly) {
  Value value = obj(mem("a", arr(num(1), obj())), mem("b", obj(mem("c", Value()))));
  std::string out;
  ASSERT_FALSE(json::writeIndented(value, out, "> ", "\t"));
  EXPECT_EQ(
      out,
      "{\n> \t\"a\": [\n> \t\t1,\n> \t\t{}\n> \t],\n> \t\"b\": {\n> \t\t\"c\": null\n> \t}\n> }");

  // An empty container holds no line break, so neither the prefix nor the unit shows up.
  std::string empty;
  ASSERT_FALSE(json::writeIndented(obj(), empty, "> ", "\t"));
  EXPECT_EQ(empty, "{}");

  // An empty unit removes the indentation but not the breaks: two arrays around 1 still take five
  // lines, four of them starting with the prefix.
  std::string noUnit;
  ASSERT_FALSE(json::writeIndented(arr(arr(num(1))), noUnit, "#", ""));
  EXPECT_EQ(noUnit, "[\n#[\n#1\n#]\n#]");
}

// Both writers must add to the string rather than replace it, so the second call has to keep the
// first call's text as well as the head.
TEST(JsonWriter, AppendsToExistingText) {
  std::string out = "head:";
  ASSERT_FALSE(json::writeCompact(arr(num(1)), out));
  ASSERT_FALSE(json::writeIndented(arr(num(2)), out, "", " "));
  EXPECT_EQ(out, "head:[1][\n 2\n]");
}

struct StringCase {
  std::string_view input;
  std::string_view written;  // between the quotation marks
};

const StringCase kStringCases[] = {
    // The escape table.
    {"\"", R"(\")"},
    {"\\", R"(\\)"},
    {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
    {std::string_view("\0", 1), R"(\u0000)"},
    {"\x01\x07\x0b\x0e\x1b\x1f", R"(\u0001\u0007\u000b\u000e\u001b\u001f)"},
    {"<b>&", R"(\u003cb\u003e\u0026)"},
    {"a/b'\x7f", "a/b'\x7f"},
    {"\xe2\x80\xa8", R"(\u2028)"},
    {"x\xe2\x80\xa9y", R"(x\u2029y)"},
    // Valid non-ASCII stays as its bytes, including the neighbours of the separators
    // and the edges of each range.
    {"\xc3\xa9", "\xc3\xa9"},
    {"\xc2\x80\xdf\xbf", "\xc2\x80\xdf\xbf"},
    {"\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac", "\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac"},
    {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
     "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
    {"\xf0\x90\x80\x80\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf",
     "\xf0\x90\x80\x80\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf"},
    // One replacement for each byte where no valid sequence begins.
    {"\x80", R"(\ufffd)"},
    {"a\xbf"
     "b",
     R"(a\ufffdb)"},
    {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong "/"
    {"\xc1\xbf", R"(\ufffd\ufffd)"},                      // overlong
    {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong
    {"\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong
    {"\xe2\x82", R"(\ufffd\ufffd)"},                      // cut off at the end
    {"\xe2\x82x", R"(\ufffd\ufffdx)"},                    // cut off before ASCII
    {"\xf0\x9d\x84", R"(\ufffd\ufffd\ufffd)"},            // cut off
    {"\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},                  // cut off before a valid one
    {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate U+D800
    {"\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd)"},            // surrogate U+DFFF
    {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // U+110000
    {"\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // no such lead byte
    {"\xfe\xff", R"(\ufffd\ufffd)"},
    {"\xe2\x80"
     "\xe2\x80\xa8",
     R"(\ufffd\ufffd\u2028)"},
    {"", ""},
};

// A scalar at the top level has no lines to lay out, so the same expected text serves for both
// layouts.
TEST(JsonWriter, StringsEscapeByTheTable) {
  for (const StringCase& c : kStringCases) {
    std::string expected = "\"" + std::string(c.written) + "\"";
    Value value = str(std::string(c.input));
    EXPECT_EQ(compact(value), expected) << testing::PrintToString(std::string(c.input));
    EXPECT_EQ(indented(value), expected) << testing::PrintToString(std::string(c.input));
  }
}

// Strings and keys of a streamed text are escaped as the writer escapes them.
TEST(JsonStreamWriter, StringsAndKeysEscapeByTheTable) {
  for (const StringCase& c : kStringCases) {
    std::string quoted = "\"" + std::string(c.written) + "\"";
    std::string out;
    // The same input is used as key and as value, so an escape handled in only one of the two
    // places shows up. Bytes are passed as a view with a length, which lets the zero byte through.
    json::StreamWriter(out).beginObject().key(c.input).string(c.input).endObject();
    EXPECT_EQ(out, "{" + quoted + ":" + quoted + "}")
        << testing::PrintToString(std::string(c.input));
  }
  // One escape in the middle of 5000 plain bytes makes a long run on each side of it; the text
  // must equal what the value writer gives for the same string.
  std::string input(5000, 'a');
  input[2500] = '<';
  std::string out;
  json::StreamWriter(out).string(input);
  EXPECT_EQ(out, compact(str(input)));
}

// Commas fall between values and members at every depth, never after an opening
// bracket; members stand in the order written; the text is appended to what `out` held.
TEST(JsonStreamWriter, ShapesMatchExactBytes) {
  // Each case drives the writer through a function pointer. Several split their calls over more
  // than one statement, so the need for a comma has to be remembered in the writer between
  // statements.
  struct Case {
    const char* name;
    void (*write)(json::StreamWriter&);
    std::string_view text;
  } cases[] = {
      {"empty object", [](json::StreamWriter& w) { w.beginObject().endObject(); }, "{}"},
      {"empty array", [](json::StreamWriter& w) { w.beginArray().endArray(); }, "[]"},
      {"members in the order written",
       [](json::StreamWriter& w) {
         w.beginObject().key("z").integer(1).key("a").boolean(false).endObject();
       },
       R"({"z":1,"a":false})"},
      {"containers after values and values after containers",
       [](json::StreamWriter& w) {
         // A comma is due after a closed container just as after a scalar, and none is due right
         // after the bracket that opens the next one.
         w.beginArray().integer(1).beginObject().key("b").boolean(true).endObject();
         w.beginArray().endArray().beginArray().string("x").string("y").endArray();
         w.integer(2).endArray();
       },
       R"([1,{"b":true},[],["x","y"],2])"},
      {"members holding containers",
       [](json::StreamWriter& w) {
         // Two objects close in a row before the key d, so its comma depends on the outermost
         // object already having members, not on the depth just left.
         w.beginObject().key("a").beginArray().endArray().key("b").beginObject();
         w.key("c").beginObject().endObject().endObject().key("d").integer(0).endObject();
       },
       R"({"a":[],"b":{"c":{}},"d":0})"},
      {"integers at their edges",
       [](json::StreamWriter& w) {
         // The smallest value has no positive counterpart in 64 bits, so an integer writer that
         // simply negated its input would overflow here.
         w.beginArray().integer(std::numeric_limits<std::int64_t>::min()).integer(-1);
         w.integer(0).integer(std::numeric_limits<std::int64_t>::max()).endArray();
       },
       "[-9223372036854775808,-1,0,9223372036854775807]"},
      {"a scalar alone", [](json::StreamWriter& w) { w.boolean(true); }, "true"},
      {"null as a member and in an array",
       [](json::StreamWriter& w) {
         w.beginObject().key("a").null().key("b").beginArray().null().null().endArray();
         w.key("c").null().endObject();
       },
       R"({"a":null,"b":[null,null],"c":null})"},
  };
  for (const Case& c : cases) {
    std::string out = "head:";
    // The writer is still alive when the text is compared, so everything must have reached the
    // string by the last call, without waiting for a destructor.
    json::StreamWriter writer(out);
    c.write(writer);
    EXPECT_EQ(out, "head:" + std::string(c.text)) << c.name;
    // This checks the table rather than the writer: the expected text itself must be JSON the
    // reader accepts, including a scalar standing alone.
    EXPECT_TRUE(json::read(c.text).ok()) << c.name;
  }
}

TEST(JsonWriter, LongStringsKeepRunsAroundEscapes) {
  std::string input(5000, 'a');
  input[0] = '<';
  input[2500] = '\n';
  input += "\xe2\x80\xa8";
  // The escapes sit at indices 0 and 2500 of the 5000 bytes, leaving 1 to 2499 and 2501 to 4999,
  // which is 2499 plain bytes on each side. The separator comes after them, at the very end.
  std::string expected =
      "\"\\u003c" + std::string(2499, 'a') + "\\n" + std::string(2499, 'a') + "\\u2028\"";
  EXPECT_EQ(compact(str(input)), expected);
}

// Plain bytes are found sixteen at a time; every byte that needs a closer look must
// still be seen at any offset inside or after such a block, and at the very end.
TEST(JsonWriter, SpecialBytesAreSeenAtEveryOffset) {
  // Not every entry changes: the two-byte letter needs a closer look but is copied as it is, and
  // 0x7f is the highest plain byte. The three-byte separator can straddle a block boundary, for
  // example when 14 or 15 bytes come before it.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},           {"\x01", "\\u0001"},
      {"<", "\\u003c"},    {">", "\\u003e"},         {"&", "\\u0026"},
      {"\x80", "\\ufffd"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa9", "\\u2029"},
      {"\x7f", "\x7f"},
  };
  for (const auto& [raw, written] : specials) {
    // Offsets 0 to 40 cover two whole blocks of sixteen and half of a third. The tail lengths put
    // the special byte at the very end, or just under, at and just over one block before it.
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0u, 1u, 15u, 16u, 17u, 40u}) {
        std::string input = std::string(before, 'a') + raw + std::string(after, 'b');
        std::string expected =
            "\"" + std::string(before, 'a') + written + std::string(after, 'b') + "\"";
        ASSERT_EQ(compact(str(input)), expected) << before << " " << after;
      }
    }
  }
}

struct NumberCase {
  double number;
  std::string_view written;
};

// Plain decimals are used from 1e-6 up to but not including 1e21, and an exponent outside that
// range. The exponent always has a sign and is not padded with zeros. A long integer shows its
// shortest digits filled up with zeros, so 12345678901234567890 ends in 67000, and negative zero
// keeps its sign.
const NumberCase kNumberCases[] = {
    {1.0, "1"},
    {0.1, "0.1"},
    {100, "100"},
    {2.50, "2.5"},
    {-1.5, "-1.5"},
    {123.456, "123.456"},
    {0.1 + 0.2, "0.30000000000000004"},
    {1e20, "100000000000000000000"},
    {1.23e20, "123000000000000000000"},
    {999999999999999900000.0, "999999999999999900000"},
    {1e21, "1e+21"},
    {-1e21, "-1e+21"},
    {1.5e21, "1.5e+21"},
    {1e100, "1e+100"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {0.000001, "0.000001"},
    {0.0000015, "0.0000015"},
    {0.000012, "0.000012"},
    {0.0000001, "1e-7"},
    {9.99e-7, "9.99e-7"},
    {-1.25e-10, "-1.25e-10"},
    {2.2250738585072014e-308, "2.2250738585072014e-308"},
    {5e-324, "5e-324"},
    {0.0, "0"},
    {-0.0, "-0"},
    {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is held as 2^53
    {12345678901234567890.0, "12345678901234567000"},
    {123456789012345678.0, "123456789012345680"},
};

TEST(JsonWriter, NumbersTakeShortestDigits) {
  for (const NumberCase& c : kNumberCases) {
    EXPECT_EQ(compact(num(c.number)), c.written) << c.written;
    EXPECT_EQ(indented(arr(num(c.number))), "[\n  " + std::string(c.written) + "\n]") << c.written;
  }
}

// The layout rule applied to to_chars' shortest scientific digits: an oracle for the
// writer's shortcuts, which make no use of to_chars for short decimals and integers.
std::string referenceNumber(double x) {
  // The number must be finite, since the code below relies on finding an e. The longest shortest
  // form has 24 characters: sign, 17 digits, point, e, exponent sign and three exponent digits.
  char buffer[64];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // The text is split into bare digits and a decimal exponent: 1.5e+21 becomes the digits 15 and
  // the exponent 21, where the exponent belongs to the first digit.
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponentText = text.substr(e + 1);
  // from_chars does not accept a leading plus sign, so it would leave the exponent at 0 if the
  // sign stayed.
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  if (exponent < -6 || exponent > 20) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    // Printing the exponent as an integer drops the padding of to_chars, which writes at least two
    // digits: 1e-07 becomes 1e-7.
    return out + (exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(exponent));
  }
  if (exponent < 0) {
    // For 0.000012 the digits are 12 and the exponent is -5, so four zeros go between the point
    // and the digits.
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  // With exponent 20 there are 21 digits before the point, so 1e20 is the digit 1 and twenty
  // zeros. For 123.456 the exponent 2 puts the point after the third of six digits.
  std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    return out + digits + std::string(integerDigits - digits.size(), '0');
  }
  return out + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

TEST(JsonWriter, NumbersMatchTheShortestDigitsEverywhere) {
  std::vector<double> numbers = {0.1,
                                 0.3,
                                 1.0 / 3,
                                 2.675,
                                 1e-6,
                                 9.999999e-7,
                                 123456.789,
                                 2251799813685247.5,
                                 2251799813685248.5,
                                 4503599627370495.5,
                                 1125899906842623.75,
                                 0.000001234,
                                 999999.9999999999};
  // The count is taken before the loop because the loop itself grows the vector. The seeds are
  // positive, so the two targets give the neighbour just below and the one just above.
  for (std::size_t i = 0, n = numbers.size(); i < n; ++i) {
    numbers.push_back(std::nextafter(numbers[i], 0.0));
    numbers.push_back(std::nextafter(numbers[i], 1e300));
  }
  // Short decimals at every scale the writer takes a shortcut for, and their neighbours.
  for (int k = 0; k <= 13; ++k) {
    for (int m = 1; m < 4000; m += 7) {
      // The added thousands vary the length of the integer part: k = 4 and m = 1 give about
      // 1000.0001. The neighbour one step away usually needs many more digits, so a shortcut that
      // accepts it as a short decimal is caught.
      double x = m / std::pow(10.0, k) + (k % 3) * 1000;
      numbers.push_back(x);
      numbers.push_back(std::nextafter(x, 0.0));
    }
  }
  // Doubles of every magnitude, from a fixed generator.
  std::uint64_t state = 99;
  constexpr int kGenerated = 20000;
  for (int i = 0; i < kGenerated; ++i) {
    // The starting state is fixed and unsigned arithmetic wraps, so each run tests the same
    // numbers and a failure can be repeated.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Biased exponents 960..1099: magnitudes from about 1e-19 to 1e22.
    std::uint64_t exponent = 960 + (state >> 1) % 140;
    // The shift leaves 52 random bits, exactly the fraction field, and the exponent goes right
    // above them with the sign bit clear. The range of exponents spans both points where the
    // layout changes, 1e-6 and 1e21.
    double x = std::bit_cast<double>((state >> 12) | (exponent << 52));
    numbers.push_back(i % 2 ? x : -x);
  }
  for (double x : numbers) {
    std::string expected = referenceNumber(x);
    ASSERT_EQ(compact(num(x)), expected) << expected;
  }
}

// Every finite double, of every exponent from the subnormals to the largest: its text
// reads back to the same bits (by from_chars and by the reader), is to_chars' shortest
// digits laid out by the rule, and one digit fewer would not read back.
TEST(JsonWriter, EveryFiniteNumberReadsBackFromTheShortestText) {
  std::vector<double> numbers = {
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      std::nextafter(std::numeric_limits<double>::min(), 0.0),
      9007199254740992.0,
      9007199254740994.0,
      18446744073709551616.0,
      std::ldexp(1.0, 1023),
      1e21,
      std::nextafter(1e21, 0.0),
      1e-6,
      std::nextafter(1e-6, 0.0),
      0.0,
      -0.0,
  };
  // Powers of two are worth testing one by one because the gap to the next double below is half
  // the gap above for normal numbers, so the interval in which digits may be shortened is
  // lopsided.
  for (int e = -1074; e <= 1023; ++e) numbers.push_back(std::ldexp(1.0, e));
  // Random bits under every biased exponent, 0 (subnormals) to 2046.
  std::uint64_t state = 4242;
  // Biased exponent 2047 is left out because it stands for infinities and NaN, which the writer
  // refuses. Eight numbers per exponent, with odd k setting the sign bit, give 16376 values.
  for (std::uint64_t exponent = 0; exponent <= 2046; ++exponent) {
    for (int k = 0; k < 8; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::uint64_t bits = (state >> 12) | (exponent << 52) | (k % 2 ? 1ULL << 63 : 0);
      numbers.push_back(std::bit_cast<double>(bits));
    }
  }
  for (double x : numbers) {
    std::string text = compact(num(x));
    SCOPED_TRACE(text);
    ASSERT_EQ(text, referenceNumber(x));
    double back = 0;
    auto [rest, status] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(status, std::errc());
    // Parsing must use up the whole text; otherwise a valid number followed by stray characters
    // would pass.
    ASSERT_EQ(rest, text.data() + text.size());
    // Bits are compared rather than values because 0.0 == -0.0 holds, and a lost sign would go
    // unnoticed.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x));
    sys::Result<Value> read = json::read("{\"n\":" + text + "}");
    ASSERT_TRUE(read.ok()) << read.error.text();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read.value.find("n")->asNumber()),
              std::bit_cast<std::uint64_t>(x));
    // The shortest: the same number rounded to one significant digit fewer is another.
    char buffer[64];
    int digits = static_cast<int>(
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific).ptr -
        buffer);
    std::string_view scientific(buffer, static_cast<std::size_t>(digits));
    // Counts the digits by taking the sign and the point off the position of the e: in -1.25e-10
    // the e is at index 5, which leaves 3.
    std::size_t significant = scientific.find('e') - (scientific[0] == '-') -
                              (scientific.find('.') != std::string_view::npos);
    // A single digit cannot be shortened, and the precision below would turn negative. Zero is
    // written with one digit, so x is not zero past this point.
    if (significant > 1) {
      // The precision counts digits after the point, so two less than the total gives one digit
      // fewer: 3 digits become precision 1. This overwrites the buffer that the view above refers
      // to, so the view must not be used from here on.
      char* end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific,
                                static_cast<int>(significant) - 2)
                      .ptr;
      double shorter = 0;
      // Rounding the largest double to 16 digits goes up past the range. from_chars then leaves
      // its target as it was, so the comparison is between 0 and x and still holds.
      std::from_chars(buffer, end, shorter);
      ASSERT_NE(shorter, x) << std::string_view(buffer, static_cast<std::size_t>(end - buffer));
    }
  }
}

// Values beyond 2^53 show that integers are not written by way of double: 1234567890123456789
// would lose its last digits there.
TEST(JsonWriter, IntegersArePlainDigits) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1234567890123456789, "1234567890123456789"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [i, written] : cases) EXPECT_EQ(compact(integer(i)), written);
  EXPECT_EQ(compact(obj(mem("code", integer(502)))), R"({"code":502})");
}

TEST(JsonWriter, NonFiniteNumberFailsTheWholeWrite) {
  const std::pair<double, std::string_view> cases[] = {
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
  };
  for (const auto& [x, text] : cases) {
    // The bad number sits in the second member, behind text that is valid on its own, so the
    // failure comes when a writer may already have produced output. That output must not remain in
    // the string.
    Value value = obj(mem("a", arr(str("long text before"), num(1))), mem("b", arr(num(x))),
                      mem("c", str("after")));
    std::string out = "kept";
    sys::Error error = json::writeCompact(value, out);
    EXPECT_TRUE(error);
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(out, "kept");

    error = json::writeIndented(value, out, "  ", "  ");
    EXPECT_TRUE(error);
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(out, "kept");

    std::string bare;
    EXPECT_TRUE(json::writeCompact(num(x), bare));
    EXPECT_EQ(bare, "");
  }
}

// The deepest document the reader accepts.
constexpr int kDepth = 10000;
// Small enough that a walk recursing once per level would overflow it.
constexpr std::size_t kSmallStack = 256 * 1024;

// Depth counts containers: the innermost is the first and the loop wraps it depth - 1 times,
// without recursion. The marked form puts a null inside the innermost container, so it differs
// from the plain form only at the very bottom.
Value nested(bool objects, int depth, bool marked) {
  Value value = objects ? obj() : arr();
  if (marked) value = objects ? obj(mem("m", Value())) : arr(Value());
  for (int i = 1; i < depth; ++i)
    value = objects ? obj(mem("k", std::move(value))) : arr(std::move(value));
  return value;
}

// Checks the indented text of nested(objects, kDepth, false) line by line with prefix
// "#" and a one-blank unit, without building a second copy of it.
bool deepIndentedMatches(std::string_view text, bool objects) {
  std::string_view open = objects ? "\"k\": {" : "[";
  std::string line;
  // Takes one line off the front of the text: depth blanks and then rest. Any line but the last
  // must be followed by a break and the prefix, which are removed too, so the next call starts at
  // the indentation. The last line must leave nothing behind.
  auto expectLine = [&](std::string_view rest, int depth, bool last) {
    line.clear();
    line.append(static_cast<std::size_t>(depth), ' ');
    line += rest;
    if (text.substr(0, line.size()) != line) return false;
    text.remove_prefix(line.size());
    if (last) return text.empty();
    if (text.substr(0, 2) != "\n#") return false;
    text.remove_prefix(2);
    return true;
  };
  if (!expectLine(objects ? "{" : "[", 0, false)) return false;
  // With three levels of arrays the lines would hold an opening bracket at depth 0, another at 1,
  // an empty pair at 2, and closing brackets at 1 and 0. The innermost container is empty and
  // stays on one line, so both loops leave out depth kDepth - 1.
  for (int depth = 1; depth < kDepth - 1; ++depth) {
    if (!expectLine(open, depth, false)) return false;
  }
  if (!expectLine(objects ? "\"k\": {}" : "[]", kDepth - 1, false)) return false;
  for (int depth = kDepth - 2; depth >= 0; --depth) {
    if (!expectLine(objects ? "}" : "]", depth, depth == 0)) return false;
  }
  return true;
}

// Passed to the thread as its only argument: objects is the input and the rest are answers. They
// start as false, so a check that was not reached counts as failed.
struct DeepResult {
  bool objects = false;
  bool compactMatches = false;
  bool indentedMatches = false;
  bool equalToCopy = false;
  bool differsFromMarked = false;
};

void* deepWork(void* argument) {
  auto* result = static_cast<DeepResult*>(argument);
  const bool objects = result->objects;
  Value value = nested(objects, kDepth, false);
  {
    std::string expected;
    // The innermost container is written as an empty pair, so kDepth - 1 openings come before it
    // and as many closing brackets after it.
    for (int i = 1; i < kDepth; ++i) expected += objects ? "{\"k\":" : "[";
    expected += objects ? "{}" : "[]";
    expected.append(kDepth - 1, objects ? '}' : ']');
    std::string out;
    // The write stands first in the condition, so the text is compared only after it has been
    // produced, and an error alone makes the result false.
    result->compactMatches = !json::writeCompact(value, out) && out == expected;
  }
  {
    std::string out;
    result->indentedMatches =
        !json::writeIndented(value, out, "#", " ") && deepIndentedMatches(out, objects);
  }
  result->equalToCopy = json_test::equal(value, nested(objects, kDepth, false));
  // The two values differ only in the innermost container, so a comparison that gave up early and
  // reported equality would be caught. The temporaries are also destroyed on this stack.
  result->differsFromMarked = !json_test::equal(value, nested(objects, kDepth, true));
  return nullptr;  // `value` is destroyed here, on the small stack
}

// 256 KiB over 10000 levels leaves about 26 bytes a level, too little for a call frame each.
// Building, writing, comparing and destroying the values must therefore work without recursion,
// for arrays and for objects.
TEST(JsonWriter, DeepDocumentsOnASmallStack) {
  for (bool objects : {false, true}) {
    DeepResult result;
    result.objects = objects;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, deepWork, &result), 0);
    // The join must come before the results are read and before they go out of scope, since the
    // thread writes to this local struct through a pointer.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(result.compactMatches) << objects;
    EXPECT_TRUE(result.indentedMatches) << objects;
    EXPECT_TRUE(result.equalToCopy) << objects;
    EXPECT_TRUE(result.differsFromMarked) << objects;
  }
}

}  // namespace
