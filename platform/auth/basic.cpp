#include "platform/auth/auth.hpp"
#include "platform/text/text.hpp"

namespace auth {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  // Padding, when given, completes the last group to four characters.
  std::size_t padding = 0;
  while (padding < 2 && padding < in.size() && in[in.size() - 1 - padding] == '=') ++padding;
  if (padding > 0 && in.size() % 4 != 0) return false;
  in.remove_suffix(padding);
  // A group of one character holds no whole byte.
  if (in.size() % 4 == 1) return false;
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : in) {
    int value = base64Value(c);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return true;
}

std::optional<Credentials> parseBasic(std::string_view authorization) {
  // RFC 7235 2.1: credentials = auth-scheme [ 1*SP ( token68 / #auth-param ) ], the
  // scheme compared without regard to case.
  constexpr std::string_view kScheme = "basic";
  if (authorization.size() <= kScheme.size() ||
      !text::equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  if (rest[0] != ' ' && rest[0] != '\t') return std::nullopt;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  std::string decoded;
  if (rest.empty() || !decodeBase64(rest, decoded)) return std::nullopt;
  // RFC 7617 2: user-id and password are separated by the first colon; a user-id
  // holding a colon is invalid.
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  Credentials credentials;
  credentials.user = decoded.substr(0, colon);
  credentials.password = decoded.substr(colon + 1);
  return credentials;
}

}  // namespace auth
