// Checks at the edge, in front of the route table: where a request says it is going
// (Host) and where a browser says it comes from (Sec-Fetch-Site, Origin).
//
// Host check, on every listener: the server is reached by local names, IP literals and
// the names -allowed-hosts gives; a page on another name that resolves to one of its
// addresses (DNS rebinding) names itself in Host and is turned away with 421 before
// anything is read or changed.
//
// Cross-origin check: a browser request from another origin is refused with 403 before
// its handler runs, for the methods its route's guard covers (the route table says
// which). Requests with neither Sec-Fetch-Site nor Origin nor a Referer of another
// origin (curl, scripts) are not from a browser's other page and pass.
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

// The start-up warning for a listener that others can reach while anyone may use it:
// some bound address is not loopback and there is no sign-in. `address` is -addr as
// given; nullopt when there is nothing to warn of.
std::optional<std::string> exposureWarning(std::string_view address,
                                           const std::vector<std::string>& bound, bool signIn);

// The browser's account of a request, as received: each field's count tells a repeated
// or empty field from an absent one.
struct FetchFields {
  std::size_t siteCount = 0;
  std::string_view site = {};  // Sec-Fetch-Site
  std::size_t originCount = 0;
  std::string_view origin = {};
  std::string_view host = {};
  std::size_t refererCount = 0;
  std::string_view referer = {};
};

// Whether a browser sent the request from another origin that isn't trusted.
// Sec-Fetch-Site decides when present ("same-origin" and "none" pass); without it, an
// Origin whose host and port differ from Host's, or that is malformed, "null" or
// repeated, is from another origin. Without either (a plain-http page reached by a
// name that isn't loopback sends neither on a no-cors GET), a Referer is taken the same
// way: its URL's origin against Host.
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

// Both checks, with their settings. Built before the server listens, only read
// afterwards.
class RequestGuard {
 public:
  RequestGuard(std::vector<Origin> trusted, std::vector<std::string> allowedHosts);

  // nullopt when the request may go on.
  std::optional<Refusal> checkHost(const http::Request& request) const;
  // `guard` is that of the router's match for the request: which methods are checked.
  std::optional<Refusal> checkOrigin(const http::Request& request, http::Guard guard) const;

 private:
  bool hostAllowed(std::string_view field) const;

  std::vector<Origin> trusted_;
  std::vector<std::string> allowedHosts_;
};

}  // namespace config
