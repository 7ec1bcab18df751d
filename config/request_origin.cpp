#include "config/request_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

#include "platform/text/text.hpp"

namespace config {
namespace {

constexpr std::string_view kCrossOrigin = "cross-origin request refused";
constexpr std::string_view kMisdirected =
    "misdirected request: the Host is not a name of this server; start the server with "
    "-allowed-hosts NAME to accept it";

bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A host name in lower case without its trailing dot; nullopt when it has a byte no
// name has, an empty label, or nothing at all.
std::optional<std::string> normalName(std::string_view text) {
  // One dot goes at most: "box.." still ends in a dot and is refused below, and a lone "." is kept
  // whole to be refused there too.
  if (text.size() > 1 && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), nameByte)) return std::nullopt;
  if (text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  return text::lowerAscii(text);
}

// RFC 3986 port: digits; here 1 to 5 of them, at most 65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits keep the value at 99999 or less, so it can't overflow; "65536" gets this far and
  // fails the range test. Parsing stops at the first non-digit, so "80a" is caught by comparing
  // the end pointer.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each` with every trimmed entry of a comma-separated list until it fails.
template <class Each>
sys::Error forEachEntry(std::string_view list, Each each) {
  // Without this test a blank list would reach the loop as one empty entry and be an error.
  if (trimSpaces(list).empty()) return {};
  for (std::size_t start = 0;;) {
    std::size_t comma = list.find(',', start);
    // After the last comma the length is huge and substr cuts it to what is left. For "a," the
    // second round starts at the list's very end, which substr allows, and finds the empty entry.
    std::string_view entry = trimSpaces(list.substr(start, comma - start));
    if (entry.empty()) return sys::Error("empty entry in the list");
    if (sys::Error e = each(entry)) return e;
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

// Whether the origin names the same host and port as the Host field. A Host without a
// port names the default port, of whichever scheme the client used.
bool sameAuthority(const Origin& origin, const HostPort& host) {
  if (origin.authority.host != host.host) return false;
  if (host.port) return origin.authority.port.value_or(defaultPort(origin.scheme)) == *host.port;
  return !origin.authority.port;
}

// The origin of an absolute http(s) URL: what comes before its path, query or fragment.
std::optional<Origin> originOfUrl(std::string_view url) {
  std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::size_t end = url.find_first_of("/?#", separator + 3);
  return parseOrigin(url.substr(0, end));
}

// Whether a browser's claim of where a request comes from names another origin than
// the Host field's, and one that isn't trusted.
bool otherThanHost(const std::optional<Origin>& origin, std::string_view hostField,
                   std::span<const Origin> trusted) {
  if (!origin) return true;  // "null", malformed, repeated
  if (std::find(trusted.begin(), trusted.end(), *origin) != trusted.end()) return false;
  std::optional<HostPort> host = parseHost(hostField);
  return !host || !sameAuthority(*origin, *host);
}

}  // namespace

std::optional<HostPort> parseHost(std::string_view text) {
  HostPort parsed;
  std::string_view portText;
  bool hasPort = false;
  // Brackets are handled first, since the colons inside an IPv6 literal would otherwise be taken
  // for the start of a port.
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string literal(text.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
    parsed.host = "[" + text::lowerAscii(literal) + "]";
    parsed.kind = HostPort::Kind::IPv6;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      hasPort = true;
      portText = rest.substr(1);
    }
  } else {
    std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = text.substr(colon + 1);
    }
    std::optional<std::string> normal = normalName(name);
    if (!normal) return std::nullopt;
    parsed.host = std::move(*normal);
    in_addr address{};
    // Only the full four-part decimal form counts as IPv4; "127.1" stays a Name and must be
    // allowed like other names.
    if (::inet_pton(AF_INET, parsed.host.c_str(), &address) == 1) {
      parsed.kind = HostPort::Kind::IPv4;
    }
  }
  // The flag tells "box:" from "box": the first has an empty port, which parsePort refuses, and
  // the second has none.
  if (hasPort) {
    parsed.port = parsePort(portText);
    if (!parsed.port) return std::nullopt;
  }
  return parsed;
}

std::optional<Origin> parseOrigin(std::string_view text) {
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  Origin origin;
  origin.scheme = text::lowerAscii(text.substr(0, separator));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  std::string_view authority = text.substr(separator + 3);
  // parseHost takes "name:" apart from the rest; a path, query or user has no place here.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  std::optional<HostPort> host = parseHost(authority);
  if (!host) return std::nullopt;
  if (host->port == defaultPort(origin.scheme)) host->port.reset();
  origin.authority = std::move(*host);
  return origin;
}

bool isLocalHost(const HostPort& host) {
  if (host.kind != HostPort::Kind::Name) return true;
  return host.host == "localhost" || host.host.ends_with(".localhost");
}

bool isLoopbackAddress(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<std::string> exposureWarning(std::string_view address,
                                           const std::vector<std::string>& bound, bool signIn) {
  if (signIn || std::all_of(bound.begin(), bound.end(), isLoopbackAddress)) return std::nullopt;
  return "warning: listening on " + std::string(address) +
         " beyond this machine without -auth-file: anyone who can reach it can change the "
         "configuration and start programs; use -auth-file";
}

bool fromAnotherOrigin(const FetchFields& fields, std::span<const Origin> trusted) {
  std::optional<Origin> origin;
  if (fields.originCount == 1) origin = parseOrigin(fields.origin);
  bool trustedOrigin =
      origin && std::find(trusted.begin(), trusted.end(), *origin) != trusted.end();
  // The browser's own word, which no page can forge; a value this check doesn't know,
  // or a repeated field, can't be taken for "same-origin".
  if (fields.siteCount > 0) {
    if (fields.siteCount == 1 && (fields.site == "same-origin" || fields.site == "none")) {
      return false;
    }
    return !trustedOrigin;
  }
  if (fields.originCount > 0) return otherThanHost(origin, fields.host, trusted);
  // Neither field: a script, or a browser's no-cors GET from a plain-http page, whose
  // Referer still tells where it was sent from. With none of the three, not a browser's
  // request from another page.
  if (fields.refererCount == 0) return false;
  std::optional<Origin> referrer;
  if (fields.refererCount == 1) referrer = originOfUrl(fields.referer);
  return otherThanHost(referrer, fields.host, trusted);
}

sys::Result<std::vector<Origin>> parseTrustedOrigins(std::string_view list) {
  sys::Result<std::vector<Origin>> result;
  result.error = forEachEntry(list, [&](std::string_view entry) {
    std::optional<Origin> origin = parseOrigin(entry);
    if (!origin) {
      return sys::Error("\"" + std::string(entry) +
                        "\" is not an origin of the form http[s]://host[:port]");
    }
    result.value.push_back(std::move(*origin));
    return sys::Error();
  });
  return result;
}

sys::Result<std::vector<std::string>> parseAllowedHosts(std::string_view list) {
  sys::Result<std::vector<std::string>> result;
  result.error = forEachEntry(list, [&](std::string_view entry) {
    // The same normalisation as parseHost applies to names, so the entry "Box." matches a Host of
    // "box:8080".
    std::optional<std::string> name = normalName(entry);
    if (!name) {
      return sys::Error("\"" + std::string(entry) + "\" is not a host name (no port, no scheme)");
    }
    result.value.push_back(std::move(*name));
    return sys::Error();
  });
  return result;
}

RequestGuard::RequestGuard(std::vector<Origin> trusted, std::vector<std::string> allowedHosts)
    : trusted_(std::move(trusted)), allowedHosts_(std::move(allowedHosts)) {}

bool RequestGuard::hostAllowed(std::string_view field) const {
  std::optional<HostPort> host = parseHost(field);
  if (!host) return false;
  if (isLocalHost(*host)) return true;
  // The port plays no part, as the allowed list holds names only.
  return std::find(allowedHosts_.begin(), allowedHosts_.end(), host->host) != allowedHosts_.end();
}

std::optional<Refusal> RequestGuard::checkHost(const http::Request& request) const {
  std::size_t count = request.fieldCount("Host");
  // An HTTP/1.0 request may name no host; a browser always does.
  if (count == 0) return std::nullopt;
  if (count == 1 && hostAllowed(request.header("Host"))) return std::nullopt;
  return Refusal{421, kMisdirected};
}

std::optional<Refusal> RequestGuard::checkOrigin(const http::Request& request,
                                                 http::Guard guard) const {
  if (!http::guards(guard, request.method)) return std::nullopt;
  FetchFields fields{.siteCount = request.fieldCount("Sec-Fetch-Site"),
                     .site = request.header("Sec-Fetch-Site"),
                     .originCount = request.fieldCount("Origin"),
                     .origin = request.header("Origin"),
                     .host = request.header("Host"),
                     .refererCount = request.fieldCount("Referer"),
                     .referer = request.header("Referer")};
  if (!fromAnotherOrigin(fields, trusted_)) return std::nullopt;
  return Refusal{403, kCrossOrigin};
}

}  // namespace config
