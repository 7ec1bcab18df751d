// The Host and Origin parsers of the edge checks, and the cross-origin decision.
//
// Properties: what parses is normalised (lower case, no trailing dot, no default port)
// and its own text parses back to the same value; an origin always passes against a
// Host naming its own authority and never against a cross-site Sec-Fetch-Site; a
// request with neither field always passes; a list of written origins reads back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "config/request_origin.hpp"

namespace {

using fuzzing::require;

std::string hostText(const config::HostPort& host) {
  return host.port ? host.host + ":" + std::to_string(*host.port) : host.host;
}

void checkHost(const std::string& text) {
  std::optional<config::HostPort> host = config::parseHost(text);
  if (!host) return;
  require(!host->host.empty() && host->host.back() != '.', "a name kept its trailing dot");
  for (char c : host->host) require(!(c >= 'A' && c <= 'Z'), "a name kept upper case");
  require(config::parseHost(hostText(*host)) == host, "a host's own text reads differently");
}

void checkOrigin(const std::string& text, const std::string& site, std::vector<std::string>& list) {
  std::optional<config::Origin> origin = config::parseOrigin(text);
  if (!origin) return;
  std::string written = origin->scheme + "://" + hostText(origin->authority);
  require(config::parseOrigin(written) == origin, "an origin's own text reads differently");
  list.push_back(written);

  std::string host = hostText(origin->authority);
  config::FetchFields same{0, "", 1, text, host};
  require(!config::fromAnotherOrigin(same, {}), "an origin refused against its own Host");
  config::FetchFields crossSite{1, "cross-site", 1, text, host};
  require(config::fromAnotherOrigin(crossSite, {}), "a cross-site request passed");
  std::vector<config::Origin> trusted{*origin};
  require(!config::fromAnotherOrigin(crossSite, trusted), "a trusted origin was refused");
  config::FetchFields neither{0, "", 0, "", text};
  require(!config::fromAnotherOrigin(neither, {}), "a request without either field refused");
  config::FetchFields unknown{1, site, 1, text, host};
  if (site != "same-origin" && site != "none") {
    require(config::fromAnotherOrigin(unknown, {}), "an unknown Sec-Fetch-Site passed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string site = input.ConsumeRandomLengthString(16);
  std::vector<std::string> written;
  while (input.remaining_bytes() > 0) {
    std::string text = input.ConsumeRandomLengthString(128);
    checkHost(text);
    checkOrigin(text, site, written);
  }
  std::string list;
  for (const std::string& origin : written) list += (list.empty() ? "" : ",") + origin;
  sys::Result<std::vector<config::Origin>> parsed = config::parseTrustedOrigins(list);
  require(parsed.ok() && parsed.value.size() == written.size(),
          "written origins did not read back");
  return 0;
}
