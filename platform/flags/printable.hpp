// Whether a Unicode code point is shown as itself inside quote() or escaped.
#pragma once

namespace flags {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank are printable.
// Not printable: controls, format characters (soft hyphen, bidirectional marks,
// U+FEFF), every space and separator but U+0020 (U+00A0, U+2028, U+3000), surrogates,
// private use, noncharacters, and the wholly unassigned ranges of the upper planes.
// Scattered unassigned code points in the lower planes count as printable, which keeps
// the table short and stable across Unicode versions.
bool isPrintable(char32_t rune);

}  // namespace flags
