/*
 * Lets X-Forwarded-For name the client only when the connection's own address is a trusted
 * proxy's.
 */
#include "config/client_address.hpp"

namespace config {

std::optional<ClientAddress> findClient(std::string_view peer, std::string_view forwardedFor,
                                        std::size_t forwardedFields,
                                        std::span<const text::IpRange> trustedProxies) {
  std::optional<text::IpAddress> address = text::parseIpAddressWithPort(peer);
  if (!address) return std::nullopt;
  ClientAddress found{*address, *address};
  // A caller that passes no fields and no proxies, as for a refused request, always gets the peer.
  if (forwardedFields == 1 && text::inAnyRange(*address, trustedProxies)) {
    found.client = text::clientBehindProxies(*address, forwardedFor, trustedProxies);
  }
  return found;
}

}  // namespace config
