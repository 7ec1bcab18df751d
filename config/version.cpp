#include "config/version.hpp"

#include "revision.hpp"  // generated at build time

namespace config {

std::string versionText() {
  return std::string("config-server " CONFIG_SERVER_VERSION " (" CONFIG_SERVER_REVISION ")\n");
}

}  // namespace config
