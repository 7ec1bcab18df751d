/*
 * Decodes percent escapes, formats hexadecimal and lowers ASCII letters, byte by byte.
 */
#include "platform/text/text.hpp"

namespace text {

std::size_t percentDecode(std::string_view in, std::string& out, Plus plus) {
  out.clear();
  out.reserve(in.size());
  const char* special = plus == Plus::Blank ? "%+" : "%";
  for (std::size_t start = 0;;) {
    std::size_t at = in.find_first_of(special, start);
    // With `at` npos the count exceeds what is left, so substr clamps it and copies the tail.
    out += in.substr(start, at - start);
    if (at == std::string_view::npos) return at;
    if (in[at] == '+') {
      out += ' ';
      start = at + 1;
      continue;
    }
    int byte = percentEscapeAt(in, at);
    // `out` keeps what was decoded so far: "a%4" leaves "a" and returns 1.
    if (byte < 0) return at;
    out += static_cast<char>(byte);
    start = at + 3;
  }
}

void appendHex(std::string& out, std::uint32_t value, int digits, HexCase letters) {
  const char* table = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  // Three digits give shifts 8, 4, 0: 0x2F becomes "02f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += table[(value >> shift) & 0xF];
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  lowerAsciiInPlace(out);
  return out;
}

void lowerAsciiInPlace(std::string& text) {
  for (char& c : text) c = lowerAscii(c);
}

}  // namespace text
