// The three process-wide settings, filled from the command line before serving starts
// and only read afterwards.
#pragma once

#include <string>

extern std::string configPath;   // the configuration file
extern std::string serverAddr;   // the listen address
extern std::string originalApp;  // the program a restart launches
