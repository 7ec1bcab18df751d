// JSON numbers inside the reader: one scanner for the grammar
//   -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// that takes a number in pieces of any size, and one conversion of what it scanned to
// the nearest double. The scanner gathers the significand on the way, so that the
// conversion can answer most numbers without reading the text again; the rest go to
// std::from_chars, so either way the value is the one from_chars gives.
#pragma once

#include <algorithm>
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

  // Whether `text`, the complete number just scanned, is already the writer's text for
  // its value (shortest digits, plain or exponent layout by magnitude), so that it can
  // be kept as it is. True only where that needs no conversion: at most 15 significant
  // digits (a double tells all such decimals apart, so no shorter one reads back the
  // same) and a decimal exponent within +-300 (no subnormals); false is always safe.
  bool canonical(std::string_view text) const;

 private:
  // The general conversion, by from_chars.
  std::optional<double> convert(std::string_view text) const;
  // The number is significand_ * 10^scale(); its first significant digit stands at
  // 10^(scale() + digits_ - 1).
  std::int64_t scale() const {
    return (negativeExponent_ ? -exponent_ : exponent_) - fractionDigits_;
  }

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

// Defined here, so that the reader's loop takes the common number without a call.
namespace detail {

// A saturation bound for exponents far beyond any double, so that the arithmetic below
// cannot overflow whatever the body holds.
inline constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

// Clinger's fast path: a significand of at most 2^53 and a power of ten up to 1e22 are
// both exact doubles, so one multiplication or division rounds correctly, as from_chars
// would. 19 digits always fit in the 64-bit significand; more may have wrapped it.
inline constexpr int kMaxExactDigits = 19;
inline constexpr std::uint64_t kExactSignificand = std::uint64_t{1} << 53;
inline constexpr int kMaxExactPower = 22;
inline constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool isDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool isE(unsigned char c) { return (c | 0x20) == 'e'; }

}  // namespace detail

// Each step's bytes are taken in a loop of their own; the switch is entered again only
// at the few places where the number moves from one part to the next.
inline Scanner::Stop Scanner::scan(const unsigned char*& at, const unsigned char* end) {
  using namespace detail;
  const unsigned char* p = at;
  auto stop = [&](Stop how) {
    at = p;
    return how;
  };
  while (p < end) {
    switch (step_) {
      case Step::Start:
        step_ = Step::Minus;
        if (*p == '-') {
          negative_ = true;
          ++p;
          continue;
        }
        [[fallthrough]];
      case Step::Minus:
        if (*p == '0') {
          ++p;
          step_ = Step::Zero;
          continue;
        }
        if (!isDigit(*p)) return stop(Stop::Invalid);
        step_ = Step::Integer;
        [[fallthrough]];
      case Step::Integer: {
        const unsigned char* first = p;
        std::uint64_t significand = significand_;
        while (p < end && isDigit(*p)) significand = significand * 10 + (*p++ - '0');
        significand_ = significand;
        digits_ += p - first;
        if (p == end) continue;
        [[fallthrough]];
      }
      case Step::Zero:
        if (*p != '.') {
          if (!isE(*p)) return stop(Stop::End);
          ++p;
          step_ = Step::E;
          continue;
        }
        ++p;
        step_ = Step::Point;
        if (p == end) continue;
        [[fallthrough]];
      case Step::Point:
        if (!isDigit(*p)) return stop(Stop::Invalid);
        step_ = Step::Fraction;
        [[fallthrough]];
      case Step::Fraction: {
        const unsigned char* first = p;
        // Zeros before the first significant digit only move the point.
        if (digits_ == 0) {
          while (p < end && *p == '0') ++p;
        }
        const unsigned char* significant = p;
        std::uint64_t significand = significand_;
        while (p < end && isDigit(*p)) significand = significand * 10 + (*p++ - '0');
        significand_ = significand;
        digits_ += p - significant;
        fractionDigits_ += p - first;
        if (p == end) continue;
        if (!isE(*p)) return stop(Stop::End);
        ++p;
        step_ = Step::E;
        if (p == end) continue;
        [[fallthrough]];
      }
      case Step::E:
        step_ = Step::ESign;
        if (*p == '+' || *p == '-') {
          negativeExponent_ = *p == '-';
          ++p;
          continue;
        }
        [[fallthrough]];
      case Step::ESign:
        if (!isDigit(*p)) return stop(Stop::Invalid);
        step_ = Step::Exponent;
        [[fallthrough]];
      case Step::Exponent: {
        std::int64_t exponent = exponent_;
        while (p < end && isDigit(*p))
          exponent = std::min(exponent * 10 + (*p++ - '0'), kExponentCap);
        exponent_ = exponent;
        if (p == end) continue;
        return stop(Stop::End);
      }
    }
  }
  return stop(Stop::More);
}

inline std::optional<double> Scanner::value(std::string_view text) const {
  using namespace detail;
  std::int64_t exactScale = scale();
  if (digits_ <= kMaxExactDigits && significand_ <= kExactSignificand &&
      exactScale >= -kMaxExactPower && exactScale <= kMaxExactPower) {
    auto magnitude = static_cast<double>(significand_);
    magnitude = exactScale < 0 ? magnitude / kExactPowers[-exactScale]
                               : magnitude * kExactPowers[exactScale];
    return negative_ ? -magnitude : magnitude;
  }
  return convert(text);
}

inline bool Scanner::canonical(std::string_view text) const {
  // The writer's plain layout spans decimal exponents -6..20, the exponent layout the
  // rest; 15 digits always fit below 10^21.
  constexpr std::int64_t kShortDigits = 15;
  constexpr std::int64_t kMaxLeadingZeros = 5;  // 0.00000d is 1e-6, still plain
  constexpr std::int64_t kMinPlainExponent = -6;
  constexpr std::int64_t kMaxPlainExponent = 20;
  constexpr std::int64_t kMaxExponent = 300;
  std::size_t first = negative_ ? 1 : 0;         // the first digit
  if (digits_ == 0) return step_ == Step::Zero;  // "0" and "-0"; 0.0 and 0e1 are not
  if (digits_ > kShortDigits) return false;
  switch (step_) {
    case Step::Integer:
      return true;
    case Step::Fraction:
      if (text.back() == '0') return false;
      // Below 1 ("0.000ddd"): the zeros after the point put it in or out of plain range.
      return text[first] != '0' || fractionDigits_ - digits_ <= kMaxLeadingZeros;
    case Step::Exponent: {
      // d[.ddd]e+N or d[.ddd]e-N: one digit before the point, none of it or of the
      // exponent a leading zero, no trailing zero in the fraction, and a sign.
      if (text[first] == '0') return false;
      std::size_t e = first + 1 + (fractionDigits_ == 0 ? 0 : 1 + fractionDigits_);
      if (e + 2 >= text.size() || text[e] != 'e') return false;
      if (fractionDigits_ != 0 && text[e - 1] == '0') return false;
      if ((text[e + 1] != '+' && text[e + 1] != '-') || text[e + 2] == '0') return false;
      if (digits_ != 1 + fractionDigits_) return false;  // more than one digit before the point
      std::int64_t exponent = negativeExponent_ ? -exponent_ : exponent_;
      return exponent <= kMaxExponent && exponent >= -kMaxExponent &&
             (exponent < kMinPlainExponent || exponent > kMaxPlainExponent);
    }
    default:
      return false;
  }
}

}  // namespace json::number
