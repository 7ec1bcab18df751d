// The request query parser the ping relay reads, and the URL helpers of the probe.
//
// Properties of queryValue: a key and value written first, each byte spelled as itself,
// as %XX in either case or (a blank) as "+", are found whatever follows; a key already
// found keeps its first value whatever is appended. The URL helpers take any text:
// parsing never fails without a cause, redacting a password is stable, and a parsed URL
// without user information names its text unchanged apart from the scheme's case.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "platform/http/http.hpp"
#include "platform/probe/probe.hpp"

namespace {

using fuzzing::require;

// Bytes that mean something in a query and so must be escaped.
bool special(char c) { return c == '&' || c == ';' || c == '%' || c == '+' || c == '='; }

std::string encode(FuzzedDataProvider& input, const std::string& text) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    int choice = input.ConsumeIntegralInRange(0, 3);
    if (c == ' ' && choice == 3) {
      out += '+';
    } else if (!special(c) && c != ' ' && choice < 2) {
      out += c;
    } else {
      const char* hex = choice % 2 ? kLower : kUpper;
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

void checkQuery(FuzzedDataProvider& input) {
  std::string key = input.ConsumeRandomLengthString(16);
  std::string value = input.ConsumeRandomLengthString(32);
  std::string raw = input.ConsumeRandomLengthString(256);
  std::string found = http::queryValue(raw, key);
  require(found.size() <= raw.size(), "a value longer than the query");

  std::string piece = encode(input, key) + "=" + encode(input, value);
  require(http::queryValue(piece + "&" + raw, key) == value, "the first value was not found");
  if (!found.empty()) {
    require(http::queryValue(raw + "&" + piece, key) == found, "a later value won");
  }
}

void checkUrl(FuzzedDataProvider& input) {
  std::string text = input.ConsumeRandomLengthString(256);
  std::string redacted = probe::redactPassword(text);
  require(probe::redactPassword(redacted) == redacted, "redacting twice changed the text");

  sys::Result<probe::Url> url = probe::parseUrl(text);
  if (!url.ok()) {
    require(!url.error.text().empty(), "a parse failure without a cause");
  } else if (!url.value.hasUserInfo && !url.value.scheme.empty()) {
    require(url.value.withoutUserInfo.size() == text.size(), "the URL text changed");
    require(url.value.withoutUserInfo.substr(url.value.scheme.size()) ==
                text.substr(url.value.scheme.size()),
            "the URL text changed");
  }
  std::string location = input.ConsumeRandomLengthString(128);
  sys::Result<std::string> resolved = probe::resolveLocation(text, location);
  if (resolved.ok()) probe::parseUrl(resolved.value);

  std::string authorization = probe::basicAuthorization(text, location);
  std::size_t plain = text.size() + 1 + location.size();
  require(authorization.size() == 6 + (plain + 2) / 3 * 4, "a Base64 text of the wrong length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  checkQuery(input);
  checkUrl(input);
  return 0;
}
