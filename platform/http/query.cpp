// Reading one value from a request's raw query string.
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace http {
namespace {

// "+" as a blank and %XX as its byte; false on a "%" without two hex digits after it.
bool decodeComponent(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int byte = text::percentEscapeAt(text, i);
      if (byte < 0) return false;
      out += static_cast<char>(byte);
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
