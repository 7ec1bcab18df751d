// The process-wide settings, filled from the command line before serving starts
// and only read afterwards.
#pragma once

#include <string>

namespace config {

extern std::string configPath;
extern std::string serverAddr;
extern std::string originalApp;  // the program a restart launches
extern std::string webRoot;      // the front end's directory, as given

}  // namespace config
