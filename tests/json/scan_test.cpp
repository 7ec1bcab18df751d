// The word-at-a-time scanners against byte-by-byte references: every byte that ends a
// run, or that a block marks, at every offset of a block, and random blocks of the
// bytes they look at and of those that look like them (bytes an OR with 0x20 or a sign
// flip would take for one).
#include "platform/json/scan.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace {

namespace scan = json::scan;

bool sameBlock(const scan::Block& a, const scan::Block& b) {
  return a.quotes == b.quotes && a.backslashes == b.backslashes && a.punctuation == b.punctuation;
}

constexpr std::array<unsigned char, 24> kLookalikes = {
    '"',  '\\', '{',  '}',  '[',  ']',  ',',  ':',  0x02, 0x0C, 0x1A, 0x3C,
    0x5C, 0x7B, 0x7D, 0xA2, 0xDB, 0xDD, 0xFB, 0xFD, 'x',  ' ',  0x80, 0x7F};

TEST(JsonScan, BlockMarksEveryByteAtEveryOffset) {
  for (unsigned c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < scan::kBlock; ++at) {
      std::array<unsigned char, scan::kBlock> block;
      block.fill('a');
      block[at] = static_cast<unsigned char>(c);
      scan::Block got = scan::classify(block.data());
      std::uint64_t bit = std::uint64_t{1} << at;
      EXPECT_EQ(got.quotes, c == '"' ? bit : 0) << c << " at " << at;
      EXPECT_EQ(got.backslashes, c == '\\' ? bit : 0) << c << " at " << at;
      bool punctuation = c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
      EXPECT_EQ(got.punctuation, punctuation ? bit : 0) << c << " at " << at;
      EXPECT_TRUE(sameBlock(got, scan::classifyScalar(block.data())));
    }
  }
}

TEST(JsonScan, RandomBlocksAgreeWithTheScalarPath) {
  std::mt19937 random(64);
  std::array<unsigned char, scan::kBlock + 7> buffer;
  for (int round = 0; round < 20000; ++round) {
    for (unsigned char& c : buffer) c = kLookalikes[random() % kLookalikes.size()];
    const unsigned char* p = buffer.data() + round % 8;  // any alignment
    EXPECT_TRUE(sameBlock(scan::classify(p), scan::classifyScalar(p))) << round;
  }
}

// The runs: their length is where the first byte outside them stands, or at least n - 15
// when all the whole words were inside.
TEST(JsonScan, RunsEndAtTheFirstByteOutsideThemAtEveryOffset) {
  auto plain = [](unsigned char c, bool markup) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    return !markup || (c != '<' && c != '>' && c != '&');
  };
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t n : {16, 17, 31, 32, 47, 48}) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (unsigned c = 0; c < 256; ++c) {
        std::vector<unsigned char> text(n, 'a');
        std::vector<unsigned char> blanks(n, ' ');
        if (at < n) text[at] = blanks[at] = static_cast<unsigned char>(c);
        for (bool markup : {false, true}) {
          std::size_t run =
              markup ? scan::plainRun<true>(text.data(), n) : scan::plainRun<false>(text.data(), n);
          bool stops = at < n && !plain(static_cast<unsigned char>(c), markup);
          // Within the whole words it ends exactly there; past them the caller goes on.
          if (stops && at < n - n % scan::kWidth) {
            EXPECT_EQ(run, at) << c << " at " << at << " of " << n;
          }
          if (!stops) {
            EXPECT_GE(run, n - n % scan::kWidth) << c << " at " << at << " of " << n;
          }
          EXPECT_LE(run, stops ? at : n);
        }
        std::size_t run = scan::blankRun(blanks.data(), n);
        bool stops = at < n && !blank(static_cast<unsigned char>(c));
        if (stops && at < n - n % scan::kWidth) {
          EXPECT_EQ(run, at) << c << " at " << at;
        }
        if (!stops) {
          EXPECT_GE(run, n - n % scan::kWidth) << c << " at " << at;
        }
        EXPECT_LE(run, stops ? at : n);
      }
    }
  }
}

}  // namespace
