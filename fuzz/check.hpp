// What every fuzz target uses to report a broken property: the message, then abort(),
// which libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzzing {

// Checks get no coverage feedback of their own: it would only slow the search.
__attribute__((no_sanitize("coverage"))) inline void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
__attribute__((no_sanitize("coverage"))) inline bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80                 ? 1
                         : c >= 0xC2 && c <= 0xDF ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    auto second = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
    if (c == 0xE0 && second < 0xA0) return false;   // overlong
    if (c == 0xED && second >= 0xA0) return false;  // surrogate
    if (c == 0xF0 && second < 0x90) return false;   // overlong
    if (c == 0xF4 && second >= 0x90) return false;  // past U+10FFFF
    i += length;
  }
  return true;
}

}  // namespace fuzzing
