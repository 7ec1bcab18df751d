/*
 * Turns the arguments into a CommandLine, while configPath, serverAddr, originalApp and webRoot
 * are filled directly. Values that need more reading go into local strings first and are parsed
 * once the flags themselves are accepted. The order is help or a flag error, then the lists and
 * the fleet name, then the history limits, then -version. Each early end sets exitStatus and
 * returns with other members still unfilled, so a caller has to look at exitStatus before it uses
 * the rest.
 */
#include "config/command_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include "config/settings.hpp"
#include "config/sign_in.hpp"
#include "config/version.hpp"
#include "platform/flags/flags.hpp"
#include "platform/sys/sys.hpp"

namespace config {

namespace {

// Nothing is left to report a failing standard error on.
void writeStderr(const std::string& text) { (void)sys::writeAll(STDERR_FILENO, text); }

// The whole text has to be a number: "100x" stops before the end, while "", "-5" and a number too
// large for Count give an error, and "0" is refused by itself. `count` changes only on success.
template <class Count>
bool parseCount(const std::string& text, Count& count) {
  Count value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return false;
  count = value;
  return true;
}

// The buffer starts zeroed and its last byte is never offered, so even a name cut short ends in a
// zero. On failure the empty name is left for checkFleetName to refuse.
std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// A name is one key segment: no "/" (it would nest under another node's key) and none
// of the bytes a log line or a page would have to escape.
sys::Error checkFleetName(const std::string& name) {
  if (name.empty()) return sys::Error("a fleet name can't be empty");
  for (char c : name) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for control
    // characters; as unsigned, 0xC3 is 195 and is accepted.
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte <= 0x20 || byte == 0x7F) {
      return sys::Error("a fleet name can't hold \"/\", blanks or control characters");
    }
  }
  return sys::Error();
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine line;
  flags::FlagSet options(argc > 0 ? argv[0] : "config-server");
  options.addString("config", &configPath, "config.json", "path to config file");
  options.addString("addr", &serverAddr, ":45524", "address for config server");
  options.addString("app", &originalApp, "./zolveran", "path to the original app");
  options.addString("access-log", &line.accessLog, "",
                    "file that gets a line for each request, in the combined log format");
  options.addString("auth-file", &line.authFile, "",
                    "file of user:hash lines; when set, every request needs HTTP Basic sign-in");
  std::string allowedHosts, trustedOrigins, trustedProxies, fleet;
  options.addString("allowed-hosts", &allowedHosts, "",
                    "host names also accepted in the Host header (comma-separated)");
  options.addString(
      "trusted-origins", &trustedOrigins, "",
      "origins trusted to send cross-origin requests, as scheme://host[:port] (comma-separated)");
  options.addString("trusted-proxies", &trustedProxies, "",
                    "addresses or CIDR ranges of reverse proxies whose X-Forwarded-For names the "
                    "client (comma-separated)");
  options.addString("fleet", &fleet, "",
                    "etcd client URLs of the fleet, as http://host:port (comma-separated); when "
                    "set, the configuration is shared through etcd");
  options.addString("fleet-name", &line.fleetName, "",
                    "this server's name in the fleet (empty: the host name)");
  options.addString("fleet-prefix", &line.fleetPrefix, "/config-server/",
                    "the fleet's etcd key prefix");
  // Taken as text so that parseCount can apply its own rule. The default 67108864 is 64 << 20, the
  // same as the default of CommandLine::historyBytes; change both together.
  std::string historyVersions, historyBytes;
  options.addString("history", &line.historyDirectory, "",
                    "directory that keeps the configuration's versions and the activity record");
  options.addString("history-max-bytes", &historyBytes, "67108864",
                    "most bytes the history's versions hold in all (the newest always stays)");
  options.addString("history-max-versions", &historyVersions, "100",
                    "most versions the history keeps (the newest always stays)");
  bool printVersion = false;
  options.addBool("version", &printVersion, false, "print the version and exit");
  options.addString("web-root", &webRoot, "web", "directory of the front end's files");
  // Skips the program name. With argc 0 the range runs from argv + 0 to argv + 0 and is empty,
  // where argv + 1 would start past its end.
  flags::ParseResult parsed =
      options.parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (parsed.outcome == flags::ParseStatus::Help) {
    writeStderr(options.usage());
    line.exitStatus = 0;
    return line;
  }
  if (parsed.outcome == flags::ParseStatus::Error) {
    writeStderr(parsed.message + "\n" + options.usage());
    line.exitStatus = 2;
    return line;
  }
  // A list that doesn't parse is an error in the options, like an unknown one: guessing
  // would trust nothing or everything.
  auto hosts = parseAllowedHosts(allowedHosts);
  auto origins = parseTrustedOrigins(trustedOrigins);
  auto proxies = parseTrustedProxies(trustedProxies);
  // Without -fleet this stays free of error and empty, so it passes the check below and leaves
  // fleet mode off.
  sys::Result<std::vector<etcd::Endpoint>> endpoints;
  if (!fleet.empty()) endpoints = etcd::parseEndpoints(fleet);
  if (line.fleetName.empty()) line.fleetName = hostName();
  // Checked only in fleet mode, so an odd host name doesn't stop a server that runs alone.
  sys::Error badName = fleet.empty() ? sys::Error() : checkFleetName(line.fleetName);
  // The first error in this order is the one reported. For fleet-name the value quoted may be the
  // host name filled in above rather than something typed.
  for (auto [name, value, error] : {std::tuple("allowed-hosts", &allowedHosts, &hosts.error),
                                    std::tuple("trusted-origins", &trustedOrigins, &origins.error),
                                    std::tuple("trusted-proxies", &trustedProxies, &proxies.error),
                                    std::tuple("fleet", &fleet, &endpoints.error),
                                    std::tuple("fleet-name", &line.fleetName, &badName)}) {
    if (*error) {
      writeStderr("invalid value " + flags::quote(*value) + " for flag -" + name + ": " +
                  error->text() + "\n" + options.usage());
      line.exitStatus = 2;
      return line;
    }
  }
  // The braced list deduces a single tuple type, so both targets have to point to the same type,
  // as std::uint64_t and std::size_t do on 64-bit Linux.
  for (auto [name, value, target] :
       {std::tuple("history-max-bytes", &historyBytes, &line.historyBytes),
        std::tuple("history-max-versions", &historyVersions, &line.historyVersions)}) {
    if (!parseCount(*value, *target)) {
      writeStderr("invalid value " + flags::quote(*value) + " for flag -" + name +
                  ": not a whole number from 1 up\n" + options.usage());
      line.exitStatus = 2;
      return line;
    }
  }
  // Comes after the checks, so -version beside a bad list still ends with status 2. A failed write
  // to standard output gives status 1.
  if (printVersion) {
    line.exitStatus = sys::writeAll(STDOUT_FILENO, versionText()) ? 1 : 0;
    return line;
  }
  line.allowedHosts = std::move(hosts.value);
  line.trustedOrigins = std::move(origins.value);
  line.trustedProxies = std::move(proxies.value);
  line.fleetEndpoints = std::move(endpoints.value);
  // "/a" becomes "/a/", and an empty prefix becomes "/".
  if (!line.fleetPrefix.ends_with('/')) line.fleetPrefix += '/';
  // An empty root would put the request path straight after "", at the file system's
  // root; it stands for the working directory instead.
  if (webRoot.empty()) webRoot = ".";
  return line;
}

}  // namespace config
