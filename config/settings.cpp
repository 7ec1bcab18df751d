#include "config/settings.hpp"

std::string configPath;
std::string serverAddr;
std::string originalApp;
