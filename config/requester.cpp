#include "config/requester.hpp"

#include <string.h>

#include <utility>

#include "platform/auth/auth.hpp"

namespace config {

namespace {

bool signInOn = false;
std::vector<text::IpRange> proxies;

}  // namespace

void setRequesterRules(bool signInRequired, std::vector<text::IpRange> trustedProxies) {
  signInOn = signInRequired;
  proxies = std::move(trustedProxies);
}

Requester requesterOf(const http::Request& request) {
  Requester who;
  if (signInOn) {
    // The front door has checked these credentials before the request came here.
    if (auto credentials = auth::parseBasic(request.header("Authorization"))) {
      who.user = std::move(credentials->user);
      explicit_bzero(credentials->password.data(), credentials->password.size());
    }
  }
  std::optional<text::IpAddress> peer = text::parseIpAddressWithPort(request.peer());
  if (!peer) return who;
  text::IpAddress client = *peer;
  // As the sign-in reads it: only a single X-Forwarded-For field is believed.
  if (text::inAnyRange(*peer, proxies) && request.fieldCount("X-Forwarded-For") == 1) {
    client = text::clientBehindProxies(*peer, request.header("X-Forwarded-For"), proxies);
  }
  who.client = text::formatIpAddress(client);
  return who;
}

}  // namespace config
