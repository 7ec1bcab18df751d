#include "platform/json/number.hpp"

#include <charconv>
#include <system_error>

namespace json::number {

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

std::optional<double> Scanner::convert(std::string_view text) const {
  // Zero with an exponent too large for the shortcut: zero all the same.
  if (digits_ == 0) return negative_ ? -0.0 : 0.0;
  double value = 0;
  auto [rest, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)rest;
  if (status == std::errc::result_out_of_range) {
    // from_chars says the same of overflow and of underflow; the first significant
    // digit's place tells them apart: at least 10^308 for the one, at most 10^-324 for
    // the other.
    if (scale() + digits_ - 1 > 0) return std::nullopt;
    return negative_ ? -0.0 : 0.0;
  }
  return value;
}

}  // namespace json::number
