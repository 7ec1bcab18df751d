// SHA-256 and HMAC-SHA-256 against Debian's own tools (sha256sum, openssl dgst), and
// the constant-time comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "platform/auth/auth.hpp"
#include "platform/auth/sha256_blocks.hpp"
#include "support/process.hpp"

namespace {

using namespace testing_support;

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// The digest a tool printed: the last field of its first line.
std::string printedDigest(const std::string& out) {
  std::string line = out.substr(0, out.find('\n'));
  if (line.find("= ") != std::string::npos) return line.substr(line.rfind("= ") + 2);
  return line.substr(0, line.find(' '));
}

// Lengths around the block (64) and the length field's place (56) in every padding case,
// and a configuration's size.
const std::size_t kLengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099, 20493};

TEST(Sha256, AgreesWithSha256sum) {
  TempDir dir;
  for (std::size_t length : kLengths) {
    std::string data = patterned(length);
    writeFile(dir / "data", data);
    CommandResult r = runCommand({"sha256sum", dir / "data"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(auth::hex(auth::sha256(data)), printedDigest(r.out)) << length;
  }
}

TEST(Sha256, KnownVector) {
  // FIPS 180-4's example "abc".
  EXPECT_EQ(auth::hex(auth::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The CPU's SHA instructions, where it has them, compress exactly as the portable code
// does: one block and many, from states that the rounds reach.
TEST(Sha256, ShaInstructionsAgreeWithThePortableCode) {
  if (!auth::detail::haveShaInstructions()) GTEST_SKIP() << "this CPU has no SHA instructions";
  std::string data = patterned(64 * 37 + 5).substr(5);
  auth::detail::Sha256State portable = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auth::detail::Sha256State instructions;
  std::copy(std::begin(portable), std::end(portable), std::begin(instructions));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (std::size_t at = 0, blocks = 1; at + 64 * blocks <= data.size(); at += 64 * blocks++) {
    auth::detail::compressPortable(portable, bytes + at, blocks);
    auth::detail::compressWithShaInstructions(instructions, bytes + at, blocks);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(instructions[i], portable[i]) << at << " " << i;
  }
}

TEST(HmacSha256, AgreesWithOpenssl) {
  TempDir dir;
  // Keys shorter than, as long as and longer than the block (a long key is hashed
  // first); openssl takes no empty key, which the known vector below covers.
  for (std::size_t keyLength : {1u, 32u, 63u, 64u, 65u, 200u}) {
    std::string key = patterned(keyLength + 7).substr(7);
    for (std::size_t length : {0u, 5u, 64u, 100u, 1000u}) {
      std::string data = patterned(length);
      writeFile(dir / "data", data);
      CommandResult r = runCommand({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                    "hexkey:" + hexOf(key), dir / "data"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(auth::hex(auth::hmacSha256(key, data)), printedDigest(r.out))
          << keyLength << " " << length;
    }
  }
}

TEST(HmacSha256, KnownVectors) {
  // RFC 4231 test case 2, and the empty key with an empty text.
  EXPECT_EQ(auth::hex(auth::hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(auth::hex(auth::hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(EqualInConstantTime, Cases) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"a", "a", true},
      {"a", "b", false},
      {"abc", "abd", false},  // last byte
      {"xbc", "abc", false},  // first byte
      {"abc", "ab", false},   // length
      {"ab", "abc", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past a NUL
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string(1, '\x80'), std::string(1, '\x00'), false},  // the high bit alone
      {std::string(1, '\x01'), std::string(1, '\x00'), false},  // the low bit alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth::equalInConstantTime(c.a, c.b), c.equal) << hexOf(c.a) << " " << hexOf(c.b);
  }
  // Every single-bit difference at every place of a hash-sized text.
  std::string base = patterned(64);
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string other = base;
      other[i] = static_cast<char>(other[i] ^ (1 << bit));
      ASSERT_FALSE(auth::equalInConstantTime(base, other)) << i << " " << bit;
    }
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
  std::string whole = auth::hex(auth::sha256(data));
  auth::Sha256 hash;
  for (std::size_t split = 0; split <= data.size(); ++split) {
    hash.add(std::string_view(data).substr(0, split));
    hash.add(std::string_view(data).substr(split));
    ASSERT_EQ(auth::hex(hash.finish()), whole) << split;  // finish() starts afresh
  }
}

}  // namespace
