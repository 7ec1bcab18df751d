// HTTP-dates as clients send them in conditional headers.
#include <array>
#include <chrono>
#include <ctime>

#include "platform/http/files.hpp"

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text from left to right; every step fails without moving on a mismatch.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  // Exactly `count` decimal digits.
  bool digits(int count, int& value) {
    if (rest_.size() < static_cast<std::size_t>(count)) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
      char c = rest_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(static_cast<std::size_t>(count));
    return true;
  }
  // Names compare case-sensitively (RFC 7231 7.1.1.1).
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // time-of-day = hour ":" minute ":" second
  bool timeOfDay(int& hour, int& minute, int& second) {
    return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") &&
           digits(2, second);
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leapYear(year) ? 29 : kLengths[month];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  std::int64_t yearOfEra = year - era * 400;
  std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // month 0..11
};

std::optional<std::int64_t> toSeconds(const Fields& f) {
  // Second 60 is a leap second, which RFC 7231 allows.
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 ||
      f.second > 60) {
    return std::nullopt;
  }
  return daysFromCivil(f.year, f.month + 1, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
         f.second;
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
bool imfFixdate(Cursor c, Fields& f) {
  int weekday;
  return c.name(kDays, weekday) && c.literal(", ") && c.digits(2, f.day) && c.literal(" ") &&
         c.name(kMonths, f.month) && c.literal(" ") && c.digits(4, f.year) && c.literal(" ") &&
         c.timeOfDay(f.hour, f.minute, f.second) && c.literal(" GMT") && c.done();
}

// rfc850-date: "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850Date(Cursor c, Fields& f, int currentYear) {
  int weekday, shortYear;
  if (!(c.name(kLongDays, weekday) && c.literal(", ") && c.digits(2, f.day) && c.literal("-") &&
        c.name(kMonths, f.month) && c.literal("-") && c.digits(2, shortYear) && c.literal(" ") &&
        c.timeOfDay(f.hour, f.minute, f.second) && c.literal(" GMT") && c.done())) {
    return false;
  }
  // RFC 7231 7.1.1.1: "Recipients of a timestamp value in rfc850-date format, which uses
  // a two-digit year, MUST interpret a timestamp that appears to be more than 50 years in
  // the future as representing the most recent year in the past that had the same last
  // two digits."
  f.year = currentYear - currentYear % 100 + shortYear;
  if (f.year > currentYear + 50) {
    f.year -= 100;
  } else if (f.year <= currentYear - 50) {
    f.year += 100;
  }
  return true;
}

// asctime-date: "Sun Nov  6 08:49:37 1994"
bool asctimeDate(Cursor c, Fields& f) {
  int weekday;
  if (!(c.name(kDays, weekday) && c.literal(" ") && c.name(kMonths, f.month) && c.literal(" "))) {
    return false;
  }
  // date3 = month SP ( 2DIGIT / ( SP DIGIT ) )
  if (!(c.literal(" ") ? c.digits(1, f.day) : c.digits(2, f.day))) return false;
  return c.literal(" ") && c.timeOfDay(f.hour, f.minute, f.second) && c.literal(" ") &&
         c.digits(4, f.year) && c.done();
}

int thisYear() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm t{};
  ::gmtime_r(&now, &t);
  return t.tm_year + 1900;
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text, int currentYear) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  Fields f;
  if (imfFixdate(Cursor(text), f) || rfc850Date(Cursor(text), f, currentYear) ||
      asctimeDate(Cursor(text), f)) {
    return toSeconds(f);
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  return parseHttpDate(text, thisYear());
}

}  // namespace http
