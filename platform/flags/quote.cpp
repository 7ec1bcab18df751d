#include <cstdint>

#include "platform/flags/flags.hpp"
#include "platform/flags/printable.hpp"
#include "platform/text/text.hpp"

namespace flags {
namespace {

struct Decoded {
  char32_t rune;
  std::size_t width;  // 0 when the bytes at this place are not valid UTF-8
};

// Decodes one UTF-8 sequence, rejecting overlong forms, surrogates and values past
// U+10FFFF; an invalid sequence is reported so that its first byte alone is escaped.
Decoded decodeRune(const std::string& text, std::size_t at) {
  const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byteAt(at);
  if (lead < 0x80) return {lead, 1};

  std::size_t width = 0;
  char32_t rune = 0;
  std::uint8_t low = 0x80;  // bounds of the first continuation byte
  std::uint8_t high = 0xBF;
  if (lead < 0xC2 || lead >= 0xF5) return {0, 0};  // continuation, overlong or past U+10FFFF
  if (lead < 0xE0) {
    width = 2;
    rune = lead & 0x1F;
  } else if (lead < 0xF0) {
    width = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else {
    width = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  }
  if (text.size() - at < width) return {0, 0};
  for (std::size_t i = 1; i < width; ++i) {
    const std::uint8_t next = byteAt(at + i);
    if (next < low || next > high) return {0, 0};
    rune = (rune << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {rune, width};
}

void appendEscaped(std::string& out, char32_t rune) {
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < 0x20 || rune == 0x7F) {
    out += "\\x";
    text::appendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    text::appendHex(out, rune, 4);
  } else {
    out += "\\U";
    text::appendHex(out, rune, 8);
  }
}

}  // namespace

std::string quote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded decoded = decodeRune(text, at);
    if (decoded.width == 0) {
      out += "\\x";
      text::appendHex(out, static_cast<std::uint8_t>(text[at]), 2);
      ++at;
      continue;
    }
    const char32_t rune = decoded.rune;
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrintable(rune)) {
      out.append(text, at, decoded.width);
    } else {
      appendEscaped(out, rune);
    }
    at += decoded.width;
  }
  out += '"';
  return out;
}

}  // namespace flags
