#include "platform/text/text.hpp"

namespace text {

void appendHex(std::string& out, std::uint32_t value, int digits, HexCase letters) {
  const char* table = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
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
