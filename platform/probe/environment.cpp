// The client's settings as the process environment gives them.
#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "platform/probe/probe.hpp"

namespace probe {
namespace {

// A whole number above zero, or 0.
std::size_t count(const std::string& text) {
  std::size_t number = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The end check rejects trailing text: "12ms" parses 12 but stops at "m", so the result is 0.
  // Empty, signed and overflowing input also gives 0, which the callers take as "not set".
  return failure == std::errc() && end == text.data() + text.size() ? number : 0;
}

// Counts the affinity mask rather than the CPUs installed, so a process pinned to 2 of 16 gets 2.
// Falls back to 1, never 0, when the mask cannot be read.
std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return 1;
}

// The first of the variables that is set and not empty.
std::string firstSet(const char* name, const char* alternative) {
  for (const char* candidate : {name, alternative}) {
    // The null check comes first because callers without a second name pass nullptr, which getenv
    // must not receive.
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
  // Set but empty counts as not set, the same rule as in firstSet.
  settings.proxies.cgi = cgi != nullptr && *cgi != '\0';
  settings.caFile = firstSet("SSL_CERT_FILE", nullptr);
  settings.caDir = firstSet("SSL_CERT_DIR", nullptr);
  std::string library = firstSet("CONFIG_SERVER_CURL_LIBRARY", nullptr);
  // Assigned only when given, so that the default member value survives; the two numeric limits
  // below work the same way.
  if (!library.empty()) settings.curlLibrary = std::move(library);
  if (std::size_t bound = count(firstSet("CONFIG_SERVER_MAX_PROBES", nullptr)); bound > 0) {
    settings.maxInFlight = bound;
  }
  if (std::size_t idleMs = count(firstSet("CONFIG_SERVER_PROBE_IDLE_MS", nullptr)); idleMs > 0) {
    settings.idleLimit = std::chrono::milliseconds(idleMs);
  }
  std::size_t loops = count(firstSet("CONFIG_SERVER_LOOPS", nullptr));
  settings.loops = loops > 0 ? loops : usableCpus();
  return settings;
}

}  // namespace probe
