// The client's settings as the process environment gives them.
#include <charconv>
#include <cstdlib>
#include <utility>

#include "platform/probe/probe.hpp"

namespace probe {
namespace {

// The first of the variables that is set and not empty.
std::string firstSet(const char* name, const char* alternative) {
  for (const char* candidate : {name, alternative}) {
    const char* value = candidate != nullptr ? std::getenv(candidate) : nullptr;
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings settings;
  settings.proxies.httpProxy = firstSet("HTTP_PROXY", "http_proxy");
  settings.proxies.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy");
  settings.proxies.noProxy = firstSet("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  settings.proxies.cgi = cgi != nullptr && *cgi != '\0';
  settings.caFile = firstSet("SSL_CERT_FILE", nullptr);
  settings.caDir = firstSet("SSL_CERT_DIR", nullptr);
  std::string library = firstSet("CONFIG_SERVER_CURL_LIBRARY", nullptr);
  if (!library.empty()) settings.curlLibrary = std::move(library);
  std::string maxProbes = firstSet("CONFIG_SERVER_MAX_PROBES", nullptr);
  std::size_t bound = 0;
  auto [end, failure] =
      std::from_chars(maxProbes.data(), maxProbes.data() + maxProbes.size(), bound);
  if (failure == std::errc() && end == maxProbes.data() + maxProbes.size() && bound > 0) {
    settings.maxInFlight = bound;
  }
  return settings;
}

}  // namespace probe
