// Who sent a request: the connection's peer or, when the peer is a trusted reverse
// proxy (-trusted-proxies), the right-most address of its X-Forwarded-For that is not
// itself a trusted proxy. The sign-in and the access log name the client by it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/text/ip_address.hpp"

namespace config {

struct ClientAddress {
  text::IpAddress peer;
  text::IpAddress client;  // the peer itself unless a trusted proxy named another
};

// `peer` as the connection reports it ("192.0.2.1:5000", "[2001:db8::1]:5000"),
// `forwardedFor` the request's X-Forwarded-For and `forwardedFields` how many fields of
// that name it has: only the first of several can be read, and the one that counts is
// the last, so with more than one the proxy is taken for the client. Nothing when the
// peer is unknown.
std::optional<ClientAddress> findClient(std::string_view peer, std::string_view forwardedFor,
                                        std::size_t forwardedFields,
                                        std::span<const text::IpRange> trustedProxies);

}  // namespace config
