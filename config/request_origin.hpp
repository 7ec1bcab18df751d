// Checks at the edge, in front of the route table: where a request says it is going
// (Host) and where a browser says it comes from (Sec-Fetch-Site, Origin).
//
// Host check: a server that listens on loopback only is reached by local names; a page
// on another name that resolves to 127.0.0.1 (DNS rebinding) names itself in Host and
// is turned away with 421 before anything is read or changed.
//
// Cross-origin check: a browser request from another origin is refused with 403 before
// its handler runs, for the methods its route's guard covers (the route table says
// which). Requests with neither Sec-Fetch-Site nor Origin (curl, scripts) are not from a
// browser and pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/sys/sys.hpp"

namespace config {

// A Host field's value, or the authority of an origin: the name in lower case without
// a trailing dot, an IPv6 literal kept in its brackets.
struct HostPort {
  enum class Kind { Name, IPv4, IPv6 };
  std::string host;
  Kind kind = Kind::Name;
  std::optional<std::uint16_t> port;  // absent: none given
  bool operator==(const HostPort&) const = default;
};

// host [":" port], host a name, a dotted IPv4 address or a bracketed IPv6 address;
// nullopt when malformed.
std::optional<HostPort> parseHost(std::string_view text);

// scheme "://" host [":" port] with scheme http or https, normalised: scheme and host in
// lower case, the scheme's default port dropped. Nothing may follow, not even "/".
struct Origin {
  std::string scheme;
  HostPort authority;  // port absent: the scheme's default
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> parseOrigin(std::string_view text);

// Whether a host is reached by a name that cannot be rebound: "localhost", a
// "*.localhost" name, or an IP literal.
bool isLocalHost(const HostPort& host);

// Whether a listener bound to this address (as Server::boundAddresses gives it) takes
// connections from this machine only: 127.0.0.0/8, ::1, or IPv4-mapped 127.0.0.0/8.
bool isLoopbackAddress(std::string_view address);

// The browser's account of a request, as received: each field's count tells a repeated
// or empty field from an absent one.
struct FetchFields {
  std::size_t siteCount = 0;
  std::string_view site;  // Sec-Fetch-Site
  std::size_t originCount = 0;
  std::string_view origin;
  std::string_view host;
};

// Whether a browser sent the request from another origin that isn't trusted.
// Sec-Fetch-Site decides when present ("same-origin" and "none" pass); without it, an
// Origin whose host and port differ from Host's, or that is malformed, "null" or
// repeated, is from another origin.
bool fromAnotherOrigin(const FetchFields& fields, std::span<const Origin> trusted);

// The comma-separated option values; spaces around an entry are dropped, an empty
// value is an empty list, an empty entry or a malformed one is an error whose text
// names the entry.
sys::Result<std::vector<Origin>> parseTrustedOrigins(std::string_view list);
sys::Result<std::vector<std::string>> parseAllowedHosts(std::string_view list);

struct Refusal {
  int status;
  std::string_view message;
};

// Both checks, with their settings. Built before the server listens; told where the
// server listens before it serves, and only read afterwards.
class RequestGuard {
 public:
  RequestGuard(std::vector<Origin> trusted, std::vector<std::string> allowedHosts);

  // The Host check is on when every bound address is loopback, or when host names were
  // allowed by name (then on any listener).
  void listeningOn(const std::vector<std::string>& addresses);
  bool hostCheckOn() const { return hostCheck_ == HostCheck::On; }

  // nullopt when the request may go on.
  std::optional<Refusal> checkHost(const http::Request& request) const;
  // `guard` is that of the router's match for the request: which methods are checked.
  std::optional<Refusal> checkOrigin(const http::Request& request, http::Guard guard) const;

 private:
  enum class HostCheck { Off, On };
  bool hostAllowed(std::string_view field) const;

  std::vector<Origin> trusted_;
  std::vector<std::string> allowedHosts_;
  HostCheck hostCheck_ = HostCheck::On;
};

}  // namespace config
