// Who sent a request, as the history and the activity record name them: the signed-in
// user (none without sign-in) and the client's address, the connection's peer or,
// behind a trusted reverse proxy, the one its X-Forwarded-For names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/text/ip_address.hpp"

namespace config {

struct Requester {
  std::optional<std::string> user;
  std::string client;  // the address without its port; "" when unknown
};

// Set once at start-up, before serving: whether sign-in is on (so that Authorization
// names the signed-in user), and the reverse proxies trusted to name the client.
void setRequesterRules(bool signInRequired, std::vector<text::IpRange> trustedProxies);

// For a request that the front door has let in.
Requester requesterOf(const http::Request& request);

}  // namespace config
