/*
 * Turns bytes into base64 text and back. The encoder packs three bytes into a 24-bit group and
 * cuts it into four six-bit digits; the decoder reverses this through a reverse table derived from
 * the same alphabet at compile time. Decoding gives either the whole result or nullopt, never a
 * partial one.
 */
#include "platform/text/base64.hpp"

#include <array>
#include <cstdint>

namespace text {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits each byte stands for, or -1.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the rest of the
  // group.
  auto byte = [&bytes](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One or two bytes are left, placed at the top of the group as if zeros followed: "a" (0x61)
  // gives digits 24 and 16, hence "YQ==".
  std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += kAlphabet[group >> 18];
  out += kAlphabet[(group >> 12) & 63];
  out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  out += '=';
}

std::string base64(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

std::optional<std::string> decodeBase64(std::string_view encoded) {
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty length is at least four here, so looking two back is in bounds.
  if (!encoded.empty() && encoded.back() == '=')
    padding = encoded[encoded.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(encoded.size() / 4 * 3);
  for (std::size_t i = 0; i < encoded.size(); i += 4) {
    bool last = i + 4 == encoded.size();
    // Only the last group may be short; "=" anywhere else is looked up as a digit and refused by
    // its -1.
    std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t value = 0;
      if (k < digits) {
        value = kValues[static_cast<unsigned char>(encoded[i + k])];
        if (value < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Bits below the last whole byte must be zero, so that each text has one meaning.
    if ((digits == 2 && (group & 0xFFFF) != 0) || (digits == 3 && (group & 0xFF) != 0)) {
      // "YQ==" passes, but "YR==" leaves 0x1000 in the low bits and is refused.
      return std::nullopt;
    }
    out += static_cast<char>(group >> 16);
    if (digits > 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (digits > 3) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace text
