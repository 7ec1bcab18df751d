// The byte-level text helpers against independent references: std::from_chars and
// std::to_chars for hexadecimal, libcurl's unescaping for percent escapes, the C library's
// tolower and strncasecmp for case.
#include "platform/text/text.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

namespace {

// What std::from_chars makes of `digits` in base 16, or -1 unless all of it is read.
int fromChars(std::string_view digits) {
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return ec == std::errc() && end == digits.data() + digits.size() ? value : -1;
}

TEST(HexDigitValue, EveryByteAgreesWithFromChars) {
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    EXPECT_EQ(text::hexDigitValue(static_cast<unsigned char>(c)), fromChars({&ch, 1})) << c;
  }
}

TEST(PercentEscapeAt, EveryPairOfBytesAgreesWithFromChars) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string escape = {'%', static_cast<char>(a), static_cast<char>(b)};
      // from_chars would take a sign or a lone digit; an escape is exactly two digits.
      int expected = text::hexDigitValue(static_cast<unsigned char>(a)) >= 0 &&
                             text::hexDigitValue(static_cast<unsigned char>(b)) >= 0
                         ? fromChars(escape.substr(1))
                         : -1;
      ASSERT_EQ(text::percentEscapeAt(escape, 0), expected) << a << ' ' << b;
    }
  }
}

TEST(PercentEscapeAt, PositionAndEnds) {
  struct Case {
    std::string_view text;
    std::size_t at;
    int expected;
  } cases[] = {
      {"%41", 0, 0x41}, {"a%2fb", 1, 0x2f}, {"a%2Fb", 1, 0x2f}, {"%00", 0, 0},   {"%ff", 0, 0xff},
      {"%", 0, -1},     {"%4", 0, -1},      {"x%4", 1, -1},     {"%%41", 0, -1}, {"%%41", 1, 0x41},
      {"%41", 1, -1},   {"%41", 3, -1},     {"%41", 99, -1},    {"", 0, -1},     {"%g1", 0, -1},
      {"%-1", 0, -1},   {"%+1", 0, -1},     {"% 1", 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::percentEscapeAt(c.text, c.at), c.expected) << c.text << " at " << c.at;
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view in;
    text::Plus plus;
    std::string_view out;  // what is decoded up to the stop
    std::size_t stop;      // npos: all of it
  } cases[] = {
      {"", text::Plus::Kept, "", std::string_view::npos},
      {"plain", text::Plus::Kept, "plain", std::string_view::npos},
      {"a%20b", text::Plus::Kept, "a b", std::string_view::npos},
      {"%2F%2f%00", text::Plus::Kept, std::string_view("//\0", 3), std::string_view::npos},
      {"a+b%2B", text::Plus::Kept, "a+b+", std::string_view::npos},
      {"a+b%2B", text::Plus::Blank, "a b+", std::string_view::npos},
      {"++", text::Plus::Blank, "  ", std::string_view::npos},
      {"%", text::Plus::Kept, "", 0},
      {"ab%4", text::Plus::Kept, "ab", 2},
      {"a%41%zz%41", text::Plus::Kept, "aA", 4},
      {"x+%+1", text::Plus::Blank, "x ", 2},
      {"%%41", text::Plus::Kept, "", 0},
  };
  for (const Case& c : cases) {
    std::string out = "left over";
    EXPECT_EQ(text::percentDecode(c.in, out, c.plus), c.stop) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// libcurl's unescaping, which keeps a malformed "%" as it is instead of stopping.
std::string curlUnescape(CURL* curl, std::string_view in) {
  int length = 0;
  char* decoded = ::curl_easy_unescape(curl, in.data(), static_cast<int>(in.size()), &length);
  std::string out(decoded, static_cast<std::size_t>(length));
  ::curl_free(decoded);
  return out;
}

TEST(PercentDecode, AgreesWithCurl) {
  CURL* curl = ::curl_easy_init();
  ASSERT_NE(curl, nullptr);
  // Texts of up to four symbols over an alphabet of escapes, digits and neighbours of
  // them: every way an escape can be whole, cut short or malformed.
  const std::string_view alphabet[] = {"%", "4", "1", "a", "F", "g", "+", "/", "%41", "%e9"};
  std::vector<std::string> texts = {""};
  for (std::size_t from = 0, length = 1; length <= 4; ++length) {
    std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i) {
      for (std::string_view symbol : alphabet) texts.push_back(texts[i] + std::string(symbol));
    }
    from = to;
  }
  for (const std::string& in : texts) {
    std::string out;
    std::size_t stop = text::percentDecode(in, out);
    if (stop == std::string_view::npos) {
      ASSERT_EQ(out, curlUnescape(curl, in)) << in;
    } else {
      ASSERT_EQ(in[stop], '%') << in;
      ASSERT_EQ(text::percentEscapeAt(in, stop), -1) << in;
      ASSERT_EQ(out, curlUnescape(curl, in.substr(0, stop))) << in;
    }
  }
  ::curl_easy_cleanup(curl);
}

// `value` in base 16 with std::to_chars, padded to `digits`, in the case asked for.
std::string toChars(std::uint32_t value, int digits, text::HexCase letters) {
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  std::string out(buffer, end);
  if (static_cast<int>(out.size()) < digits) out.insert(0, digits - out.size(), '0');
  out = out.substr(out.size() - digits);
  if (letters == text::HexCase::Upper) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST(AppendHex, AgreesWithToChars) {
  const std::uint32_t values[] = {0,        1,          9,          10,        15,     16,
                                  0x7f,     0xab,       0xff,       0x100,     0xfffd, 0x10000,
                                  0x10ffff, 0xdeadbeef, 0xffffffff, 0x12345678};
  for (std::uint32_t value : values) {
    for (int digits : {1, 2, 4, 8}) {
      for (text::HexCase letters : {text::HexCase::Lower, text::HexCase::Upper}) {
        std::string out = "x";
        text::appendHex(out, value, digits, letters);
        EXPECT_EQ(out, "x" + toChars(value, digits, letters)) << value << ' ' << digits;
      }
    }
  }
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::string out;
    text::appendHex(out, byte, 2);
    EXPECT_EQ(out, toChars(byte, 2, text::HexCase::Lower));
  }
}

TEST(LowerAscii, EveryByteAgreesWithTheCLocale) {
  // The process never leaves the "C" locale, in which tolower changes A-Z alone.
  std::string all;
  std::string expected;
  for (int c = 0; c < 256; ++c) {
    all += static_cast<char>(c);
    expected += static_cast<char>(std::tolower(c));
    EXPECT_EQ(text::lowerAscii(static_cast<char>(c)), static_cast<char>(std::tolower(c))) << c;
  }
  EXPECT_EQ(text::lowerAscii(std::string_view(all)), expected);
  std::string inPlace = all;
  text::lowerAsciiInPlace(inPlace);
  EXPECT_EQ(inPlace, expected);
  EXPECT_EQ(text::lowerAscii(std::string_view("HTTP://Ex\xC3\x89.ORG")), "http://ex\xC3\x89.org");
}

TEST(EqualsIgnoringCase, EveryPairOfBytesAgreesWithStrncasecmp) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      char x = static_cast<char>(a), y = static_cast<char>(b);
      // strncasecmp stops at a NUL; two NULs compare equal either way.
      ASSERT_EQ(text::equalsIgnoringCase({&x, 1}, {&y, 1}), ::strncasecmp(&x, &y, 1) == 0)
          << a << ' ' << b;
    }
  }
}

TEST(EqualsIgnoringCase, WholeTexts) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"BYTES", "bytes", true},
      {"", "", true},
      {"bytes", "byte", false},
      {"byte", "bytes", false},
      {"bytes", "bytez", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {"@", "`", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), std::string_view("A\0C", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  static_assert(text::equalsIgnoringCase("Location", "LOCATION"));
  static_assert(text::hexDigitValue('F') == 15 && text::percentEscapeAt("%7e", 0) == '~');
}

}  // namespace
