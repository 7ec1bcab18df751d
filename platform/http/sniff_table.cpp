// Signatures of the WHATWG MIME Sniffing standard's rules for a resource of unknown type
// (scriptable sniffing, so HTML is recognised), plus the font and WebAssembly patterns
// that servers add. Groups in the standard's order: HTML/XML/PDF, PostScript and byte
// order marks, images, audio and video, fonts, archives.
#include "platform/http/sniff_table.hpp"

#include <array>
#include <string_view>

namespace http::sniffing {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Letters are masked with 0xDF so that both cases match; each is followed by a space or '>'.
constexpr Signature html(std::string_view pattern, std::string_view mask) {
  return {pattern, mask, true, kHtml, followedByTagTerminator};
}

// Embedded OpenType: 34 bytes of anything, then "LP".
constexpr std::size_t kEotLength = 36;
constexpr std::array<char, kEotLength> eotBytes(char first, char second) {
  std::array<char, kEotLength> bytes{};
  bytes[kEotLength - 2] = first;
  bytes[kEotLength - 1] = second;
  return bytes;
}
constexpr auto kEotPattern = eotBytes('L', 'P');
constexpr auto kEotMask = eotBytes('\xFF', '\xFF');

constexpr Signature kSignatures[] = {
    html("<!DOCTYPE HTML", "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"),
    html("<HTML", "\xFF\xDF\xDF\xDF\xDF"),
    html("<HEAD", "\xFF\xDF\xDF\xDF\xDF"),
    html("<SCRIPT", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"),
    html("<IFRAME", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"),
    html("<H1", "\xFF\xDF\xFF"),
    html("<DIV", "\xFF\xDF\xDF\xDF"),
    html("<FONT", "\xFF\xDF\xDF\xDF\xDF"),
    html("<TABLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    html("<A", "\xFF\xDF"),
    html("<STYLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    html("<TITLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    html("<B", "\xFF\xDF"),
    html("<BODY", "\xFF\xDF\xDF\xDF\xDF"),
    html("<BR", "\xFF\xDF\xDF"),
    html("<P", "\xFF\xDF"),
    html("<!--", ""),
    {"<?xml", "", true, "text/xml; charset=utf-8"},
    {"%PDF-", "", false, "application/pdf"},

    {"%!PS-Adobe-", "", false, "application/postscript"},
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, false, "text/plain; charset=utf-8"},

    {"\0\0\1\0"sv, "", false, "image/x-icon"},
    {"\0\0\2\0"sv, "", false, "image/x-icon"},
    {"BM", "", false, "image/bmp"},
    {"GIF87a", "", false, "image/gif"},
    {"GIF89a", "", false, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", false, "image/png"},
    {"\xFF\xD8\xFF", "", false, "image/jpeg"},

    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3", "", false, "audio/mpeg"},
    {"OggS\0"sv, "", false, "application/ogg"},
    {"MThd\0\0\0\x06"sv, "", false, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {"\0\0\0\0ftyp"sv, "\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "video/mp4", hasMp4Brand},
    {"\x1A\x45\xDF\xA3", "", false, "video/webm", hasWebmDocType},

    {{kEotPattern.data(), kEotLength},
     {kEotMask.data(), kEotLength},
     false,
     "application/vnd.ms-fontobject"},
    {"\0\1\0\0"sv, "", false, "font/ttf"},
    {"OTTO", "", false, "font/otf"},
    {"ttcf", "", false, "font/collection"},
    {"wOFF", "", false, "font/woff"},
    {"wOF2", "", false, "font/woff2"},

    {"\x1F\x8B\x08", "", false, "application/x-gzip"},
    {"PK\x03\x04", "", false, "application/zip"},
    // RAR 1.5 to 4 and RAR 5, as RAR Labs defines them (the standard's copy has a typo).
    {"Rar!\x1A\x07\0"sv, "", false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\1\0"sv, "", false, "application/x-rar-compressed"},

    {"\0asm\1\0\0\0"sv, "", false, "application/wasm"},
};

constexpr bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A mask that clears a pattern bit could never match; an HTML mask must fold exactly the letters.
constexpr bool wellFormed(const Signature& signature) {
  if (signature.pattern.empty()) return false;
  if (signature.mask.empty()) return true;
  if (signature.mask.size() != signature.pattern.size()) return false;
  for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
    const char p = signature.pattern[i];
    const char m = signature.mask[i];
    if ((p & m) != p) return false;
    if (signature.type == kHtml && (m == '\xDF') != isAsciiLetter(p)) return false;
  }
  return true;
}

constexpr bool allWellFormed() {
  for (const Signature& signature : kSignatures) {
    if (!wellFormed(signature)) return false;
  }
  return true;
}
static_assert(allWellFormed(), "a signature's mask does not fit its pattern");

}  // namespace

std::span<const Signature> signatures() { return kSignatures; }

}  // namespace http::sniffing
