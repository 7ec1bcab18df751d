// Byte-level text helpers shared by every platform library: hexadecimal digits, percent
// escapes and ASCII case. They know nothing of locales; every rule here is the ASCII one,
// whatever the bytes around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a "%XX" escape at `text[at]` stands for, or -1 when `text[at]` is not "%"
// followed by two hexadecimal digits.
constexpr int percentEscapeAt(std::string_view text, std::size_t at) {
  if (at >= text.size() || text.size() - at < 3 || text[at] != '%') return -1;
  int high = hexDigitValue(static_cast<unsigned char>(text[at + 1]));
  int low = hexDigitValue(static_cast<unsigned char>(text[at + 2]));
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Whether a "+" stands for a blank, as in a form-encoded query, or for itself, as in a path.
enum class Plus { Kept, Blank };

// Decodes the "%XX" escapes of `in` into `out` (cleared first). Returns the offset of the
// first "%" that two hexadecimal digits don't follow, where decoding stops, or npos once
// all of `in` is decoded.
std::size_t percentDecode(std::string_view in, std::string& out, Plus plus = Plus::Kept);

enum class HexCase { Lower, Upper };

// Appends the low `digits` hexadecimal digits of `value`, most significant first.
void appendHex(std::string& out, std::uint32_t value, int digits, HexCase letters = HexCase::Lower);

constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII capitals lowered; every other byte is kept.
std::string lowerAscii(std::string_view text);
void lowerAsciiInPlace(std::string& text);

// Whether `a` and `b` are the same but for the case of ASCII letters.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace text
