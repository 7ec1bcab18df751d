// Target URLs: forming, parsing, redaction and redirect resolution.
#include "platform/probe/curl_api.hpp"
#include "platform/probe/internal.hpp"
#include "platform/probe/probe.hpp"
#include "platform/text/text.hpp"

namespace probe {
namespace {

// ASCII only and independent of the locale, unlike std::isalpha, and defined for negative char
// values too.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Characters a host may hold besides letters, digits and percent escapes: the
// unreserved and sub-delimiter sets, the brackets of IPv6 literals, and a few that
// resolvers reject later anyway.
bool validHostByte(unsigned char c) {
  // Bytes from 0x80 up pass, so a host name may be written in UTF-8. "%" is not in the set,
  // because checkHost handles escapes before it asks here.
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Stricter than the host check in that non-ASCII bytes are refused. "%" passes here and its escape
// is checked by percentDecode; "@" passes because parseUrl splits at the last one.
bool validUserInfoByte(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

// Percent-decodes `text`; the error names the first malformed escape.
sys::Result<std::string> percentDecode(std::string_view text) {
  sys::Result<std::string> result;
  // text::percentDecode gives npos on success, otherwise the offset of the bad escape; substr
  // shortens the quote by itself when the text ends early.
  if (std::size_t bad = text::percentDecode(text, result.value); bad != std::string_view::npos) {
    result.error = sys::Error("invalid URL escape " + detail::quote(text.substr(bad, 3)));
  }
  return result;
}

sys::Error checkHost(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (text::percentEscapeAt(host, i) < 0) {
        return sys::Error("invalid URL escape " + detail::quote(host.substr(i, 3)));
      }
      // Together with the loop's ++i this steps over the whole escape: from "%" at 0 to index 3.
      i += 2;
      continue;
    }
    if (!validHostByte(c)) {
      return sys::Error("invalid character " + detail::quote(host.substr(i, 1)) + " in host name");
    }
  }
  return {};
}

// Accepts "", ":" and ":8080". Only the form is checked, not the range of the number.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A curl URL handle, freed through the table it came from.
class CurlUrl {
 public:
  // Each object owns one handle, and copying is deleted because two destructors would free the
  // same one. The table is held by reference and must outlive the object.
  explicit CurlUrl(const detail::CurlApi& api) : api_(api), handle_(api.urlInit()) {}
  ~CurlUrl() { api_.urlCleanup(handle_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  CURLUcode set(CURLUPart part, const std::string& text, unsigned flags) {
    return api_.urlSet(handle_, part, text.c_str(), flags);
  }
  // The part as curl writes it; the error is the cause alone.
  sys::Result<std::string> get(CURLUPart part) {
    sys::Result<std::string> result;
    char* text = nullptr;
    CURLUcode code = api_.urlGet(handle_, part, &text, 0);
    if (code != CURLUE_OK) {
      result.error = cause(code);
      return result;
    }
    result.value = text;
    // The string belongs to curl, so it is copied first and then released with curl's own free
    // function.
    api_.curlFree(text);
    return result;
  }
  sys::Error cause(CURLUcode code) const {
    std::string text = api_.urlStrerror(code);
    // Lowered to match the other errors here, which start with a small letter.
    if (!text.empty()) text[0] = text::lowerAscii(text[0]);
    return sys::Error(std::move(text));
  }

 private:
  const detail::CurlApi& api_;
  CURLU* handle_;
};

// Splits "host[:port]" or "[v6][:port]" into host and port, checking both.
sys::Error splitHostPort(std::string_view hostPort, Url& url) {
  std::string_view host = hostPort;
  std::string_view colonPort;
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return sys::Error("missing ']' in host");
    // "[::1]:80" gives the host "::1" without its brackets and ":80" as colonPort; "[::1]x" fails
    // the port check.
    colonPort = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!validOptionalPort(colonPort)) {
      return sys::Error("invalid port " + detail::quote(colonPort) + " after host");
    }
  } else {
    // The last colon separates the port, so "a:b:80" gives host "a:b" and port "80".
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      colonPort = host.substr(colon);
      host = host.substr(0, colon);
      if (!validOptionalPort(colonPort)) {
        return sys::Error("invalid port " + detail::quote(colonPort) + " after host");
      }
    }
  }
  if (sys::Error bad = checkHost(host)) return bad;
  // `host` is in lower case and without brackets, for comparing and connecting by name; `hostPort`
  // keeps the spelling given, less a trailing colon. "Example.com:" thus gives "example.com", an
  // empty port and "Example.com".
  url.host = text::lowerAscii(host);
  url.port = colonPort.empty() ? "" : std::string(colonPort.substr(1));
  url.hostPort = std::string(hostPort);
  if (!url.hostPort.empty() && url.hostPort.back() == ':') url.hostPort.pop_back();
  return {};
}

}  // namespace

std::string targetUrl(std::string_view scheme, std::string_view address) {
  std::string url;
  // The 9 is the length of "://" (3) plus "/_ping" (6).
  url.reserve(scheme.size() + address.size() + 9);
  url.append(scheme).append("://").append(address).append("/_ping");
  return url;
}

std::string redactPassword(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  // The search stops at the end of the authority, so an "@" in a path or query is not taken for
  // the end of a password.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last "@", as in parseUrl: a password that itself holds "@" is masked whole.
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  at += start;
  std::size_t colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  colon += start;
  std::string out(url.substr(0, colon + 1));
  out += "***";
  out += url.substr(at);
  return out;
}

// Check the error before using the value: on failure the value may already hold the parts parsed
// up to that point.
sys::Result<Url> parseUrl(std::string_view text) {
  sys::Result<Url> result;
  Url& url = result.value;
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      result.error = sys::Error("invalid control character in URL");
      return result;
    }
  }
  // A colon after "/", "?" or "#" belongs to the path, query or fragment, so "a/b:c" is relative.
  // "localhost:80" however reads as scheme "localhost" with no host.
  std::size_t schemeEnd = text.find_first_of(":/?#");
  if (schemeEnd == std::string_view::npos || text[schemeEnd] != ':') {
    return result;  // a relative reference: no scheme, no host
  }
  if (schemeEnd == 0) {
    result.error = sys::Error("missing protocol scheme");
    return result;
  }
  if (!validScheme(text.substr(0, schemeEnd))) {
    result.error = sys::Error("first path segment in URL cannot contain colon");
    return result;
  }
  url.scheme = text::lowerAscii(text.substr(0, schemeEnd));
  std::string_view rest = text.substr(schemeEnd + 1);
  url.withoutUserInfo = url.scheme + ":";
  if (rest.substr(0, 2) != "//") {
    url.withoutUserInfo += rest;
    return result;  // no authority, so no host
  }
  rest.remove_prefix(2);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  if (authorityEnd == std::string_view::npos) authorityEnd = rest.size();
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = rest.substr(authorityEnd);

  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    for (char c : userInfo) {
      if (!validUserInfoByte(c)) {
        result.error = sys::Error("invalid userinfo");
        return result;
      }
    }
    url.hasUserInfo = true;
    // The first colon splits, so a password may hold more of them. Decoding comes after the split,
    // so "%3A" in the user name becomes a colon without moving the boundary.
    std::size_t colon = userInfo.find(':');
    sys::Result<std::string> user = percentDecode(userInfo.substr(0, colon));
    if (!user.ok()) {
      result.error = user.error;
      return result;
    }
    url.user = std::move(user.value);
    if (colon != std::string_view::npos) {
      sys::Result<std::string> password = percentDecode(userInfo.substr(colon + 1));
      if (!password.ok()) {
        result.error = password.error;
        return result;
      }
      url.password = std::move(password.value);
    }
    authority = authority.substr(at + 1);
  }
  if (sys::Error bad = splitHostPort(authority, url)) {
    result.error = bad;
    return result;
  }
  url.withoutUserInfo += "//";
  url.withoutUserInfo += authority;
  url.withoutUserInfo += tail;

  // What curl will send must also parse for curl; other schemes fail later on their own.
  // Without a libcurl nothing is sent, and the probe fails on that instead.
  const sys::Result<detail::CurlApi>& api = detail::curl();
  if (api.ok() && !url.host.empty() && (url.scheme == "http" || url.scheme == "https")) {
    CurlUrl handle(api.value);
    CURLUcode code = handle.set(CURLUPART_URL, url.withoutUserInfo, 0);
    if (code != CURLUE_OK) result.error = handle.cause(code);
  }
  return result;
}

sys::Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
  const sys::Result<detail::CurlApi>& api = detail::curl();
  if (!api.ok()) return {{}, api.error};
  CurlUrl handle(api.value);
  CURLUcode code = handle.set(CURLUPART_URL, std::string(base), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_OK) {
    // As curl itself does for redirects: blanks and non-ASCII bytes are encoded.
    code = handle.set(CURLUPART_URL, std::string(location),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  if (code != CURLUE_OK) return {{}, handle.cause(code)};
  return handle.get(CURLUPART_URL);
}

std::string refererFor(const Url& from, const Url& to) {
  // A page reached over https is not named to a plain http target. The plain comparison suffices
  // because parseUrl stores schemes in lower case.
  if (from.scheme == "https" && to.scheme == "http") return "";
  return from.withoutUserInfo;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain(user);
  plain += ':';
  plain += password;
  std::string out = "Basic ";
  std::size_t i = 0;
  for (; i + 3 <= plain.size(); i += 3) {
    // Three bytes make 24 bits, written as four 6-bit indexes: "a:b" gives 24, 19, 41, 34, so
    // "YTpi". The casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    unsigned bits = static_cast<unsigned char>(plain[i]) << 16 |
                    static_cast<unsigned char>(plain[i + 1]) << 8 |
                    static_cast<unsigned char>(plain[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(bits >> shift) & 63];
  }
  std::size_t left = plain.size() - i;
  if (left > 0) {
    // One or two bytes remain, filled up with zero bits and padded with "=" to four characters:
    // "a:" gives "YTo=", and an empty user and password, leaving just ":", give "Og==".
    unsigned bits = static_cast<unsigned char>(plain[i]) << 16;
    if (left == 2) bits |= static_cast<unsigned char>(plain[i + 1]) << 8;
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += left == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace probe
