#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/auth/auth.hpp"
#include "platform/auth/sha256_blocks.hpp"

namespace auth {
namespace {

std::string_view bytes(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

void Sha256::add(std::string_view data) {
  if (data.empty()) return;
  total_ += data.size();
  if (filled_ > 0) {
    std::size_t take = std::min(data.size(), sizeof block_ - filled_);
    std::memcpy(block_ + filled_, data.data(), take);
    filled_ += take;
    data.remove_prefix(take);
    if (filled_ < sizeof block_) return;
    compress();
  }
  // Whole blocks straight from the data.
  std::size_t blocks = data.size() / sizeof block_;
  if (blocks > 0) {
    detail::compressBlocks(state_, reinterpret_cast<const unsigned char*>(data.data()), blocks);
    data.remove_prefix(blocks * sizeof block_);
  }
  if (!data.empty()) std::memcpy(block_, data.data(), data.size());
  filled_ = data.size();
}

Digest Sha256::finish() {
  std::uint64_t bits = total_ * 8;
  block_[filled_++] = 0x80;
  if (filled_ > 56) {
    while (filled_ < 64) block_[filled_++] = 0;
    compress();
  }
  while (filled_ < 56) block_[filled_++] = 0;
  for (int i = 7; i >= 0; --i) block_[filled_++] = static_cast<unsigned char>(bits >> (8 * i));
  compress();
  Digest digest{};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b)
      digest[4 * i + b] = static_cast<unsigned char>(state_[i] >> (24 - 8 * b));
  }
  *this = Sha256();
  return digest;
}

void Sha256::compress() {
  detail::compressBlocks(state_, block_, 1);
  filled_ = 0;
}

Digest sha256(std::string_view data) {
  Sha256 hash;
  hash.add(data);
  return hash.finish();
}

// RFC 2104: H(K ^ opad, H(K ^ ipad, text)), a key longer than the block hashed first.
Digest hmacSha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  // Declared out here because key may come to view its bytes, which the loop below still reads.
  Digest hashedKey{};
  if (key.size() > kBlock) {
    hashedKey = sha256(key);
    key = bytes(hashedKey);
  }
  std::string inner(kBlock, '\x36');
  std::string outer(kBlock, '\x5c');
  // Positions past the key keep the plain pad byte, which equals padding the key with zeros; an
  // empty key leaves both pads as they are.
  for (std::size_t i = 0; i < key.size(); ++i) {
    inner[i] = static_cast<char>(inner[i] ^ key[i]);
    outer[i] = static_cast<char>(outer[i] ^ key[i]);
  }
  Sha256 first;
  first.add(inner);
  first.add(data);
  Digest innerDigest = first.finish();
  Sha256 second;
  second.add(outer);
  second.add(bytes(innerDigest));
  return second.finish();
}

std::string hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
  // The lengths are no secret (a hash's length is its kind's); the bytes are: every
  // byte is looked at, and the differences are gathered without a branch.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // Keeps the compiler from turning the loop into an early exit.
  asm volatile("" : "+r"(difference));
  return difference == 0;
}

}  // namespace auth
