// IP addresses and CIDR ranges in text: the lists an administrator gives (NO_PROXY, the
// trusted reverse proxies) and the addresses a connection or a proxy reports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace text {

// An IPv4 or IPv6 address; IPv4 is held in its IPv4-mapped IPv6 form.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Dotted-quad IPv4 or IPv6 text without brackets; nullopt for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// An address as a connection or a proxy reports it: bare, an IPv6 one in brackets, or
// either followed by ":port" ("192.0.2.1:5000", "[2001:db8::1]:5000"). The port is
// checked for digits and dropped.
std::optional<IpAddress> parseIpAddressWithPort(std::string_view text);

bool isLoopback(const IpAddress& address);  // 127.0.0.0/8, ::1

// Dotted quad for IPv4 (mapped ones included), RFC 5952's short form for IPv6.
std::string formatIpAddress(const IpAddress& address);

// The addresses that share the first `prefix` bits of `network`.
struct IpRange {
  IpAddress network;
  int prefix = 0;  // counted within the family's own width: 0 to 32 for IPv4, 0 to 128 for IPv6

  // Only addresses of the range's own family are inside it.
  bool contains(const IpAddress& address) const;
};

// "192.0.2.0/24", "2001:db8::/32", or a bare address, which is a range of one. Bits of
// the address past the prefix are allowed and ignored. Nothing for anything else.
std::optional<IpRange> parseIpRange(std::string_view text);

bool inAnyRange(const IpAddress& address, std::span<const IpRange> ranges);

// The client behind a chain of proxies that `trusted` names: `peer` itself unless it is
// trusted; otherwise the right-most address of the comma-separated `forwardedFor`
// (X-Forwarded-For, to which each proxy appends the address it was reached from) that is
// not trusted. The walk from the right stops at an entry that is not an address and
// keeps the last address read, so that nothing left of a mangled entry is believed.
IpAddress clientBehindProxies(const IpAddress& peer, std::string_view forwardedFor,
                              std::span<const IpRange> trusted);

}  // namespace text
