// Content sniffing: tries the signature table in order, then falls back to text or binary.
#include "platform/http/sniff.hpp"

#include <cstdint>

#include "platform/http/sniff_table.hpp"

namespace http {
namespace {

using sniffing::Signature;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

unsigned char byteAt(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

bool isWhitespaceByte(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

// Control bytes that plain text does not contain; tab, line feed, form feed, carriage
// return and escape are allowed.
bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matches(const Signature& signature, std::string_view window, std::size_t firstNonWhitespace) {
  const std::size_t start = signature.skipWhitespace ? firstNonWhitespace : 0;
  const std::string_view pattern = signature.pattern;
  if (window.size() - start < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char mask = signature.mask.empty() ? 0xFF : byteAt(signature.mask, i);
    if ((byteAt(window, start + i) & mask) != byteAt(pattern, i)) return false;
  }
  return signature.followUp == nullptr || signature.followUp(window, start + pattern.size());
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  const std::string_view window = data.substr(0, kSniffLength);
  std::size_t firstNonWhitespace = 0;
  while (firstNonWhitespace < window.size() &&
         isWhitespaceByte(byteAt(window, firstNonWhitespace))) {
    ++firstNonWhitespace;
  }
  for (const Signature& signature : sniffing::signatures()) {
    if (matches(signature, window, firstNonWhitespace)) return signature.type;
  }
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (isBinaryDataByte(byteAt(window, i))) return kBinary;
  }
  return kText;
}

namespace sniffing {

bool followedByTagTerminator(std::string_view window, std::size_t next) {
  return next < window.size() && (window[next] == ' ' || window[next] == '>');
}

// `next` is where the ftyp box's major brand starts: after it come a 4-byte minor
// version and then the compatible brands up to the end of the box.
bool hasMp4Brand(std::string_view window, std::size_t next) {
  // Size, type and major brand; a shorter ftyp box is malformed.
  constexpr std::uint32_t kMinBoxSize = 12;
  constexpr std::size_t kBrandLength = 4;
  const std::uint32_t boxSize =
      (std::uint32_t{byteAt(window, 0)} << 24) | (std::uint32_t{byteAt(window, 1)} << 16) |
      (std::uint32_t{byteAt(window, 2)} << 8) | std::uint32_t{byteAt(window, 3)};
  if (boxSize < kMinBoxSize || boxSize % kBrandLength != 0 || boxSize > window.size()) return false;
  const auto isMp4 = [&](std::size_t at) { return window.substr(at, 3) == "mp4"; };
  if (isMp4(next)) return true;
  for (std::size_t at = next + 2 * kBrandLength; at < boxSize; at += kBrandLength) {
    if (isMp4(at)) return true;
  }
  return false;
}

namespace {

// Length in bytes of the EBML variable-length integer whose first byte is `first`:
// one more than its leading zero bits, at most eight.
std::size_t vintLength(unsigned char first) {
  constexpr std::size_t kMaxVintLength = 8;
  std::size_t length = 1;
  unsigned mask = 0x80;
  while (length < kMaxVintLength && (first & mask) == 0) {
    mask >>= 1;
    ++length;
  }
  return length;
}

// `text` at `at`, possibly after zero bytes of padding.
bool matchesPadded(std::string_view window, std::size_t at, std::string_view text) {
  while (at < window.size() && window[at] == '\0') ++at;
  return window.substr(at, text.size()) == text;
}

}  // namespace

// Looks in the EBML header for the DocType element (id 0x4282) whose value is "webm".
bool hasWebmDocType(std::string_view window, std::size_t next) {
  // The DocType element sits near the start of the header; the standard looks no further.
  constexpr std::size_t kDocTypeSearchEnd = 38;
  constexpr std::string_view kDocTypeId = "\x42\x82";
  constexpr std::string_view kWebm = "webm";
  for (std::size_t at = next; at < window.size() && at < kDocTypeSearchEnd; ++at) {
    if (window.substr(at, kDocTypeId.size()) != kDocTypeId) continue;
    at += kDocTypeId.size();
    if (at >= window.size()) return false;
    at += vintLength(byteAt(window, at));
    if (at + kWebm.size() > window.size()) return false;
    if (matchesPadded(window, at, kWebm)) return true;
  }
  return false;
}

}  // namespace sniffing
}  // namespace http
