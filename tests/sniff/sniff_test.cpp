/*
 * Checks that http::sniffContentType names the right media type from the leading bytes of some
 * data. A shared table pairs samples with expected types, and two tests walk it: one compares the
 * answer for each whole sample, the other cuts each sample at every length to expose reads past
 * the end. Two more tests build their own data, for the bytes that mark data as binary and for the
 * edge of the 512-byte window.
 */
#include "platform/http/sniff.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr std::string_view kText = "text/plain; charset=utf-8";
// When no signature matches, one binary byte gives this type and none gives kText: "GIF88a" is
// text, but "RIFF" with "WEBM" is binary for the NULs in its size field.
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

struct Case {
  const char* name;
  // A std::string, so that samples can hold NUL bytes. A literal with a NUL inside needs the s
  // suffix, or the conversion stops at that NUL.
  std::string data;
  std::string_view type;
};

// An ftyp box of `size` bytes with the given brands, padded with zeros to `length`.
std::string ftyp(unsigned size, std::string brands, std::size_t length) {
  // The size is big-endian and only its low 16 bits are written: 600 becomes 00 00 02 58. It is
  // independent of length, so a case can claim more or less than its data holds.
  std::string box = {'\0', '\0', static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
  // Brands start at offset 8: the major brand, four bytes of minor version, then compatible brands
  // from offset 16. A second compatible brand, "mp41" after "iso2", takes offsets 20 to 23, inside
  // a box of 24 but outside one of 20.
  box += "ftyp" + brands;
  box.resize(length, '\0');
  return box;
}

// An EBML header with filler before the DocType element.
std::string ebml(std::size_t filler, std::string docType) {
  // The DocType starts at offset 4 + filler: 33 puts it at 37, the last place where it is still
  // found, and 34 puts it at 38. The header's 0x1A is a binary byte, so a miss gives kBinary.
  return "\x1A\x45\xDF\xA3"s + std::string(filler, 'x') + docType + "\x42\x87\x81\x02"s;
}

// Built once, on the first call, and shared by reference between the tests that walk it.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"empty", "", kText},
      {"only whitespace", " \t\r\n\f", kText},

      {"doctype", "<!DOCTYPE html>\n<html>", kHtml},
      {"doctype lower case", "<!doctype html>", kHtml},
      {"html", "<HTML>", kHtml},
      {"html mixed case", "<hTmL lang=en>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<script src=a.js>", kHtml},
      {"iframe", "<IFRAME src=x>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<div class=x>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>x</title>", kHtml},
      {"b", "<b>bold</b>", kHtml},
      {"body", "<BODY>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>para", kHtml},
      {"comment", "<!-- note -->", kHtml},
      {"empty comment", "<!-->", kHtml},
      {"leading whitespace", " \t\r\n\f<html>", kHtml},
      {"tag without terminator", "<htmlx>", kText},
      {"tag at end of data", "<html", kText},
      {"tag with slash", "<br/>", kText},
      {"longer tag sharing a prefix", "<pre>", kText},
      {"abbr is not a", "<abbr>", kText},
      {"vertical tab is not skipped", "\v<html>", kBinary},
      {"byte order mark before html", "\xEF\xBB\xBF<html>", kText},

      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf after whitespace", " %PDF-1.7\n", kText},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},

      {"utf-16be bom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", kText},
      // Byte order mark patterns are four bytes long, so a bare mark is not one.
      {"bare utf-16be bom", "\xFE\xFF", kText},

      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"not a gif version", "GIF88a", kText},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff of another kind", "RIFF\x24\0\0\0WEBM"s, kBinary},

      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"ogg without version byte", "OggS", kText},
      {"midi", "MThd\0\0\0\x06\0\1"s, "audio/midi"},
      {"mp3 with id3", "ID3\x04\0"s, "audio/mpeg"},
      {"avi", "RIFF\x24\0\0\0AVI LIST"s, "video/avi"},

      {"mp4 major brand", ftyp(16, "mp42\0\0\0\0"s, 16), "video/mp4"},
      {"mp4 compatible brand", ftyp(24, "isom\0\0\2\0iso2mp41"s, 32), "video/mp4"},
      {"mp4 without mp4 brand", ftyp(24, "isom\0\0\2\0iso2avc1"s, 24), kBinary},
      {"mp4 minor version is no brand", ftyp(16, "isommp41"s, 16), kBinary},
      {"mp4 brand past the box", ftyp(20, "isom\0\0\2\0iso2mp41"s, 24), kBinary},
      {"mp4 box size not a multiple of 4", ftyp(18, "mp42\0\0\0\0"s, 24), kBinary},
      {"mp4 box longer than data", ftyp(32, "mp42\0\0\0\0"s, 24), kBinary},
      {"mp4 box shorter than its brand", ftyp(8, "mp42"s, 12), kBinary},
      {"mp4 box beyond sniffed bytes",
       ftyp(600, "isom\0\0\2\0"s + std::string(500, 'x') + "mp41"s, 600), kBinary},

      {"webm", ebml(1, "\x42\x82\x84webm"s), "video/webm"},
      {"webm with two-byte size", ebml(1, "\x42\x82\x40\x04webm"s), "video/webm"},
      {"webm doctype at last position", ebml(33, "\x42\x82\x84webm"s), "video/webm"},
      {"webm doctype too far in", ebml(34, "\x42\x82\x84webm"s), kBinary},
      {"matroska", ebml(1, "\x42\x82\x88matroska"s), kBinary},
      {"ebml without doctype", "\x1A\x45\xDF\xA3\x84xxxx"s, kBinary},
      {"webm doctype cut short", "\x1A\x45\xDF\xA3\x42\x82\x84web"s, kBinary},

      {"embedded opentype", std::string(34, '\0') + "LP\1\0"s, "application/vnd.ms-fontobject"},
      {"embedded opentype marker misplaced", std::string(33, '\0') + "LP\1\0"s, kBinary},
      {"truetype", "\0\1\0\0\0\x0E"s, "font/ttf"},
      {"opentype", "OTTO\0\x0A"s, "font/otf"},
      {"font collection", "ttcf\0\1\0\0"s, "font/collection"},
      {"woff", "wOFF\0\1\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\1\0\0"s, "font/woff2"},

      {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"gzip with another method", "\x1F\x8B\x07\0"s, kBinary},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\1\0\x33"s, "application/x-rar-compressed"},
      {"rar with a blank", "Rar \x1A\x07\0"s, kBinary},
      {"wasm", "\0asm\1\0\0\0\1"s, "application/wasm"},
      {"wasm of another version", "\0asm\2\0\0\0"s, kBinary},

      {"reply text", "Application restarted", kText},
      {"json", "{\n  \"name\": \"x\",\n  \"list\": [1, 2.5, true, null]\n}\n", kText},
      {"utf-8 text", "h\xC3\xA9llo w\xC3\xB6rld", kText},
      {"text with escape and delete", "a\x1B[0m\x7F", kText},
      {"text with all whitespace kinds", "a\tb\nc\fd\re f", kText},
  };
  return all;
}

TEST(SniffContentType, ClassifiesByTable) {
  for (const Case& c : cases()) {
    EXPECT_EQ(http::sniffContentType(c.data), c.type) << c.name;
  }
}

TEST(SniffContentType, BinaryDataBytes) {
  for (int b = 0; b < 0x20; ++b) {
    // Leaves five control bytes as text: tab 0x09, line feed 0x0A, form feed 0x0C, carriage return
    // 0x0D and escape 0x1B.
    const bool binary =
        b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    // The "ab" in front keeps the byte from leading the data, where it could be skipped as
    // whitespace or begin a signature. Adding a char appends one byte even when it is NUL.
    const std::string data = "ab"s + static_cast<char>(b) + "cd";
    EXPECT_EQ(http::sniffContentType(data), binary ? kBinary : kText) << "byte " << b;
  }
}

TEST(SniffContentType, LooksOnlyAtFirst512Bytes) {
  ASSERT_EQ(http::kSniffLength, 512u);
  const std::string text(http::kSniffLength, 'a');
  // The NUL is at index 512, just outside the window. In the next check 511 letters put it at
  // index 511, the last byte looked at.
  EXPECT_EQ(http::sniffContentType(text + '\0'), kText);
  EXPECT_EQ(http::sniffContentType(text.substr(1) + '\0'), kBinary);
  // The whitespace skip stops at the window too.
  const std::string spaces(http::kSniffLength - 5, ' ');
  // 507 spaces put the closing ">" at index 512, unseen, and a tag without its terminator is text.
  // One space fewer brings it to index 511, and the tag counts.
  EXPECT_EQ(http::sniffContentType(spaces + "<html>"), kText);
  EXPECT_EQ(http::sniffContentType(spaces.substr(1) + "<html>"), kHtml);
}

// Every prefix of every case, in a buffer of exactly its size so that the sanitizer
// catches a read past the end.
TEST(SniffContentType, ReadsWithinEveryPrefix) {
  for (const Case& c : cases()) {
    for (std::size_t length = 0; length <= c.data.size(); ++length) {
      // The block holds no terminator, so the sniffer has to go by the view's length. An empty
      // prefix gets one byte, though its view has length 0.
      const auto buffer = std::make_unique<char[]>(length == 0 ? 1 : length);
      c.data.copy(buffer.get(), length);
      const std::string_view type = http::sniffContentType({buffer.get(), length});
      // Only some answer is required, since a cut can change the type: "<html>" without its last
      // byte is plain text.
      EXPECT_FALSE(type.empty()) << c.name << " cut to " << length;
    }
  }
}

}  // namespace
