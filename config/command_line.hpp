// The command line: the options, their checks, and the runs that end right after it
// (-help, -version, an option in error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/request_origin.hpp"
#include "platform/etcd/etcd.hpp"
#include "platform/text/ip_address.hpp"

namespace config {

// What start-up needs beyond the settings of settings.hpp, which parsing fills in.
struct CommandLine {
  std::string accessLog;  // empty: none
  std::string authFile;   // empty: no sign-in
  std::vector<Origin> trustedOrigins;
  std::vector<std::string> allowedHosts;
  std::vector<text::IpRange> trustedProxies;
  std::string historyDirectory;  // empty: no history
  std::size_t historyVersions = 100;
  std::uint64_t historyBytes = std::uint64_t{64} << 20;
  // Fleet mode: on when endpoints are given. The name is the host name unless one is
  // given; the prefix ends with "/".
  std::vector<etcd::Endpoint> fleetEndpoints;
  std::string fleetName;
  std::string fleetPrefix;
  // Set when the process ends here, with this status: usage or an error has been
  // written to standard error, or the version to standard output.
  std::optional<int> exitStatus;
};

CommandLine parseCommandLine(int argc, char** argv);

}  // namespace config
