// Runs of bytes that need no closer look, found sixteen at a time: blanks between
// tokens, and the plain bytes of strings. Each function returns how many bytes from
// `p` (of the `n` there) belong to the run; a result below n - 15 ends at a byte
// outside it, otherwise the caller goes on byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::scan {

inline constexpr std::size_t kWidth = 16;

// Printable ASCII other than '"' and '\'; with `markup`, other than '<', '>' and '&'
// too (the bytes the writer escapes).
template <bool markup>
inline std::size_t plainRun(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + kWidth <= n; i += kWidth) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 up count as negative, so they fall below the blank too.
    __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if constexpr (markup) {
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    if (int mask = _mm_movemask_epi8(special))
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#else
  (void)p;
  (void)n;
#endif
  return i;
}

// Blanks between tokens: space, tab, line feed, carriage return.
inline std::size_t blankRun(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + kWidth <= n; i += kWidth) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i blank = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    int other = ~_mm_movemask_epi8(blank) & 0xFFFF;
    if (other) return i + static_cast<std::size_t>(__builtin_ctz(other));
  }
#else
  (void)p;
  (void)n;
#endif
  return i;
}

// The bytes of a 64-byte block that the indented layout of compact text looks at, one
// bit per byte (bit k for p[k]): quotation marks, backslashes, and the punctuation
// { } [ ] , : wherever it stands (inside strings too: the caller masks those out).
struct Block {
  std::uint64_t quotes;
  std::uint64_t backslashes;
  std::uint64_t punctuation;
};

inline constexpr std::size_t kBlock = 64;

// Byte by byte: the reference for classify, and what it falls back to without SSE2.
inline Block classifyScalar(const unsigned char* p) {
  Block block{0, 0, 0};
  for (std::size_t k = 0; k < kBlock; ++k) {
    std::uint64_t bit = std::uint64_t{1} << k;
    unsigned char c = p[k];
    if (c == '"') block.quotes |= bit;
    if (c == '\\') block.backslashes |= bit;
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      block.punctuation |= bit;
    }
  }
  return block;
}

inline Block classify(const unsigned char* p) {
#if defined(__SSE2__)
  Block block{0, 0, 0};
  for (std::size_t k = 0; k < kBlock; k += kWidth) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    auto bits = [](__m128i m) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
    };
    // [ and ] are { and } less 0x20; no other byte folds onto those two.
    __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    __m128i punctuation = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                     _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
    block.quotes |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << k;
    block.backslashes |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << k;
    block.punctuation |= bits(punctuation) << k;
  }
  return block;
#else
  return classifyScalar(p);
#endif
}

}  // namespace json::scan
