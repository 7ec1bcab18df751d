// JSON numbers inside the reader: one scanner for the grammar
//   -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// that takes a number in pieces of any size, and one conversion of what it scanned to
// the nearest double. The scanner gathers the significand on the way, so that the
// conversion can answer most numbers without reading the text again; the rest go to
// std::from_chars, so either way the value is the one from_chars gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace json::number {

class Scanner {
 public:
  enum class Stop : std::uint8_t {
    More,     // every byte was the number's; the next piece may go on with it
    End,      // at the first byte after the number, which is not taken
    Invalid,  // at a byte the grammar does not allow there, not taken
  };

  // Ready for a new number, whose first byte is '-' or a digit.
  void reset() { *this = Scanner(); }

  // Takes the bytes from `p` on that continue the number; `p` is left at the first
  // byte not taken.
  Stop scan(const unsigned char*& p, const unsigned char* end);

  // Whether the bytes so far are a whole number, so that the end of the body may end it.
  bool complete() const {
    return step_ == Step::Zero || step_ == Step::Integer || step_ == Step::Fraction ||
           step_ == Step::Exponent;
  }

  // What an Invalid stop was in, for the error text.
  std::string_view where() const;

  // The nearest double to the complete number whose whole text is `text`: bit for bit
  // what from_chars gives. Nothing when the number is too large for a double; one too
  // small for the least of them is zero with the number's sign.
  std::optional<double> value(std::string_view text) const;

 private:
  enum class Step : std::uint8_t {
    Start,     // nothing taken
    Minus,     // after '-'
    Zero,      // after an integer part of "0"
    Integer,   // in or after the digits of another integer part
    Point,     // after '.'
    Fraction,  // in the digits after the point
    E,         // after 'e' or 'E'
    ESign,     // after the exponent's sign
    Exponent,  // in the exponent's digits
  };

  Step step_ = Step::Start;
  bool negative_ = false;
  bool negativeExponent_ = false;
  // The significant digits (from the first that is not 0) as an integer: exact while
  // there are at most 19 of them, wrapped past that, when only from_chars can tell.
  std::uint64_t significand_ = 0;
  std::int64_t digits_ = 0;          // significant digits
  std::int64_t fractionDigits_ = 0;  // all digits after the point
  std::int64_t exponent_ = 0;        // the explicit exponent's magnitude, saturated
};

}  // namespace json::number
