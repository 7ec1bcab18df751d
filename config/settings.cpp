/*
 * Storage for the process-wide settings; each string starts out empty.
 */
#include "config/settings.hpp"

namespace config {

std::string configPath;
std::string serverAddr;
std::string originalApp;
std::string webRoot;

}  // namespace config
