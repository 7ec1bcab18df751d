// What -version prints: the release and the source revision the binary was built from.
#pragma once

#include <string>

namespace config {

// "config-server 1.0.0 (4662b78)", with the revision as `git describe --always --dirty`
// gave it at build time, or "unknown" for a build outside a git checkout. Ends with a
// line feed.
std::string versionText();

}  // namespace config
