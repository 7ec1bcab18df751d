// Reading one value from a request's raw query string.
#include <optional>

#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace http {
namespace {

// "+" as a blank and %XX as its byte; false on a "%" without two hex digits after it.
bool decodeComponent(std::string_view text, std::string& out) {
  return text::percentDecode(text, out, text::Plus::Blank) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> findQueryValue(std::string_view rawQuery, std::string_view key) {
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
  return std::nullopt;
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  return findQueryValue(rawQuery, key).value_or("");
}

}  // namespace http
