#include "platform/flags/printable.hpp"

#include <algorithm>
#include <iterator>

namespace flags {
namespace {

struct Range {
  char32_t first;
  char32_t last;  // inclusive
};

// Code points that quote() escapes, in ascending order and not overlapping.
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F},     // C0 controls
    {0x007F, 0x009F},     // DEL and C1 controls
    {0x00A0, 0x00A0},     // no-break space
    {0x00AD, 0x00AD},     // soft hyphen
    {0x0600, 0x0605},     // Arabic number signs
    {0x061C, 0x061C},     // Arabic letter mark
    {0x06DD, 0x06DD},     // Arabic end of ayah
    {0x070F, 0x070F},     // Syriac abbreviation mark
    {0x0890, 0x0891},     // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},     // Arabic disputed end of ayah
    {0x1680, 0x1680},     // Ogham space mark
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x2000, 0x200F},     // typographic spaces, zero-width characters, LRM/RLM
    {0x2028, 0x202F},     // line and paragraph separators, bidi embeddings, narrow nbsp
    {0x205F, 0x206F},     // medium space, invisible operators, bidi isolates
    {0x3000, 0x3000},     // ideographic space
    {0xD800, 0xF8FF},     // surrogates and the private use area
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // byte order mark
    {0xFFF0, 0xFFFB},     // unassigned and interlinear annotation controls
    {0xFFFE, 0xFFFF},     // noncharacters
    {0x110BD, 0x110BD},   // Kaithi number sign
    {0x110CD, 0x110CD},   // Kaithi number sign above
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical symbol format controls
    {0x1FFFE, 0x1FFFF},   // noncharacters
    {0x2FFFE, 0x2FFFF},   // noncharacters
    {0x3FFFE, 0xDFFFF},   // noncharacters and unassigned planes 4 to 13
    {0xE0000, 0xE00FF},   // language tags and unassigned
    {0xE01F0, 0x10FFFF},  // unassigned, then the private use planes 15 and 16
};

}  // namespace

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  const Range* end = std::end(kUnprintable);
  const Range* found =
      std::lower_bound(std::begin(kUnprintable), end, rune,
                       [](const Range& range, char32_t value) { return range.last < value; });
  return found == end || rune < found->first;
}

}  // namespace flags
