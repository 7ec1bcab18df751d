/*
 * Parses, formats and matches IP addresses, and finds the client behind trusted proxies. Both
 * families share one 16-byte form, with IPv4 in the last four bytes behind the mapped prefix, so
 * parsing sets the family flag that matching, formatting and the loopback check then branch on.
 * Ranges are built on the address parser, and the proxy walk combines the parser that accepts
 * ports with the range check.
 */
#include "platform/text/ip_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace text {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool allDigits(std::string_view text) {
  // The five-digit limit covers every port and keeps parseIpRange's conversion from overflowing an
  // int.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string copy(text);
  IpAddress address;
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    address.v4 = true;
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    // inet_pton writes network byte order, so the octets are copied as they stand.
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(address.bytes.data(), &v6, 16);
  address.v4 = std::memcmp(address.bytes.data(), kMappedPrefix, 12) == 0;
  return address;
}

std::optional<IpAddress> parseIpAddressWithPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    // Brackets hold IPv6 text only.
    if (inside.find(':') == std::string_view::npos) return std::nullopt;
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return std::nullopt;
    return parseIpAddress(inside);
  }
  std::size_t colon = text.find(':');
  // Two or more colons mean bare IPv6, where a port couldn't be told from the last group:
  // "2001:db8::1:5000" is read whole as an address.
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // One colon: IPv4 and a port.
    if (!allDigits(text.substr(colon + 1))) return std::nullopt;
    return parseIpAddress(text.substr(0, colon));
  }
  return parseIpAddress(text);
}

bool isLoopback(const IpAddress& address) {
  // Byte 12 is the first octet of an IPv4 address.
  if (address.v4) return address.bytes[12] == 127;
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address.bytes.data(), kLoopback, 16) == 0;
}

std::string formatIpAddress(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  const char* written = address.v4
                            ? ::inet_ntop(AF_INET, address.bytes.data() + 12, buffer, sizeof buffer)
                            : ::inet_ntop(AF_INET6, address.bytes.data(), buffer, sizeof buffer);
  return written == nullptr ? std::string() : std::string(written);
}

bool IpRange::contains(const IpAddress& address) const {
  if (network.v4 != address.v4) return false;
  std::size_t offset = address.v4 ? 12 : 0;
  int bits = prefix;
  for (std::size_t i = offset; i < 16 && bits > 0; ++i, bits -= 8) {
    // For an IPv4 /20, two bytes are compared whole, then four bits remain and the mask is 0xf0. A
    // prefix of 0 compares nothing, so the whole family matches.
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IpRange> parseIpRange(std::string_view text) {
  std::size_t slash = text.find('/');
  std::optional<IpAddress> network = parseIpAddress(text.substr(0, slash));
  if (!network) return std::nullopt;
  // A network written in mapped IPv6 form counts as IPv4 here, so its prefix is limited to 32 as
  // well.
  int width = network->v4 ? 32 : 128;
  if (slash == std::string_view::npos) return IpRange{*network, width};
  std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  if (!allDigits(bits)) return std::nullopt;
  (void)std::from_chars(bits.data(), bits.data() + bits.size(), prefix);  // five digits fit
  if (prefix > width) return std::nullopt;
  return IpRange{*network, prefix};
}

bool inAnyRange(const IpAddress& address, std::span<const IpRange> ranges) {
  for (const IpRange& range : ranges) {
    if (range.contains(address)) return true;
  }
  return false;
}

IpAddress clientBehindProxies(const IpAddress& peer, std::string_view forwardedFor,
                              std::span<const IpRange> trusted) {
  IpAddress client = peer;
  // An untrusted peer could have written anything into the header, so it isn't read at all.
  if (!inAnyRange(client, trusted)) return client;
  std::string_view rest = trimBlanks(forwardedFor);
  while (!rest.empty()) {
    std::size_t comma = rest.rfind(',');
    std::string_view entry =
        trimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    std::optional<IpAddress> hop = parseIpAddressWithPort(entry);
    // An empty entry, as between two commas, also ends the walk here.
    if (!hop) break;
    client = *hop;
    if (!inAnyRange(client, trusted)) break;
  }
  return client;
}

}  // namespace text
