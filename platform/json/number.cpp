#include "platform/json/number.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace json::number {

namespace {

// A saturation bound for exponents far beyond any double, so that the arithmetic below
// cannot overflow whatever the body holds.
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

// Clinger's fast path: a significand of at most 2^53 and a power of ten up to 1e22 are
// both exact doubles, so one multiplication or division rounds correctly, as from_chars
// would. 19 digits always fit in the 64-bit significand; more may have wrapped it.
constexpr int kMaxExactDigits = 19;
constexpr std::uint64_t kExactSignificand = std::uint64_t{1} << 53;
constexpr int kMaxExactPower = 22;
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool isDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool isE(unsigned char c) { return (c | 0x20) == 'e'; }

}  // namespace

// Each step's bytes are taken in a loop of their own; the switch is entered again only
// at the few places where the number moves from one part to the next.
Scanner::Stop Scanner::scan(const unsigned char*& at, const unsigned char* end) {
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
        if (*p == '.') {
          ++p;
          step_ = Step::Point;
          continue;
        }
        if (isE(*p)) {
          ++p;
          step_ = Step::E;
          continue;
        }
        return stop(Stop::End);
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
        if (isE(*p)) {
          ++p;
          step_ = Step::E;
          continue;
        }
        return stop(Stop::End);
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
        while (p < end && isDigit(*p)) exponent = std::min(exponent * 10 + (*p++ - '0'), kExponentCap);
        exponent_ = exponent;
        if (p == end) continue;
        return stop(Stop::End);
      }
    }
  }
  return stop(Stop::More);
}

std::string_view Scanner::where() const {
  switch (step_) {
    case Step::Point:
      return "after decimal point in numeric literal";
    case Step::E:
    case Step::ESign:
      return "in exponent of numeric literal";
    default:
      return "in numeric literal";
  }
}

std::optional<double> Scanner::value(std::string_view text) const {
  if (digits_ == 0) return negative_ ? -0.0 : 0.0;
  // The number is significand_ * 10^scale, and its first significant digit stands at
  // 10^(scale + digits_ - 1).
  std::int64_t scale = (negativeExponent_ ? -exponent_ : exponent_) - fractionDigits_;
  if (digits_ <= kMaxExactDigits && significand_ <= kExactSignificand &&
      scale >= -kMaxExactPower && scale <= kMaxExactPower) {
    auto magnitude = static_cast<double>(significand_);
    magnitude = scale < 0 ? magnitude / kExactPowers[-scale] : magnitude * kExactPowers[scale];
    return negative_ ? -magnitude : magnitude;
  }
  double value = 0;
  auto [rest, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)rest;
  if (status == std::errc::result_out_of_range) {
    // from_chars says the same of overflow and of underflow; the first digit's place
    // tells them apart, at least 10^308 for the one and at most 10^-324 for the other.
    if (scale + digits_ - 1 > 0) return std::nullopt;
    return negative_ ? -0.0 : 0.0;
  }
  return value;
}

}  // namespace json::number
