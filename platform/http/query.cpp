// Reading one value from a request's raw query string.
#include "platform/http/http.hpp"

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a blank and %XX as its byte; false on a "%" without two hex digits after it.
bool decodeComponent(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  std::string pieceKey;
  std::string pieceValue;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::size_t equals = piece.find('=');
    std::string_view rawKey = piece.substr(0, equals);
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    if (!decodeComponent(rawKey, pieceKey) || !decodeComponent(rawValue, pieceValue)) continue;
    if (pieceKey == key) return pieceValue;
  }
  return "";
}

}  // namespace http
