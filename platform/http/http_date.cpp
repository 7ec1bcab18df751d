/*
 * Turns Unix seconds into the date text HTTP headers use. httpDate() keeps one result per thread
 * and calls formatDate() only when the second differs from the last one. formatDate() breaks the
 * time down in UTC and overwrites the fields of a fixed-width template.
 */
#include <ctime>

#include "platform/http/http.hpp"

namespace http {

namespace {

std::string formatDate(std::int64_t unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t when = static_cast<std::time_t>(unixSeconds);
  std::tm t{};
  ::gmtime_r(&when, &t);
  int year = t.tm_year + 1900;
  // The template has room for exactly four year digits, so a year such as 10000 is formatted here
  // instead.
  if (year < 0 || year > 9999) {
    char text[40];
    (void)std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                        t.tm_mday, kMonths[t.tm_mon], year, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
  }
  // Every file reply carries one (Last-Modified): laid out by hand, not by snprintf.
  std::string text = "Sun, 00 Jan 0000 00:00:00 GMT";
  auto twoDigits = [&text](std::size_t at, int value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  text.replace(0, 3, kDays[t.tm_wday]);
  twoDigits(5, t.tm_mday);
  text.replace(8, 3, kMonths[t.tm_mon]);
  // 1994 goes in as 19 at offset 12 and 94 at offset 14.
  twoDigits(12, year / 100);
  twoDigits(14, year % 100);
  twoDigits(17, t.tm_hour);
  twoDigits(20, t.tm_min);
  twoDigits(23, t.tm_sec);
  return text;
}

}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
  // The same file's Last-Modified comes again and again; each thread keeps the last one.
  thread_local std::int64_t lastSeconds = 0;
  thread_local std::string last;
  // The empty test marks a thread's first call; without it, second 0 would match the initial
  // lastSeconds and return "".
  if (last.empty() || unixSeconds != lastSeconds) {
    last = formatDate(unixSeconds);
    lastSeconds = unixSeconds;
  }
  return last;
}

}  // namespace http
