// Times as the history and the activity record keep them: Unix milliseconds, shown in
// RFC 3339 UTC with milliseconds ("2026-12-31T03:40:01.262Z").
#pragma once

#include <cstdint>
#include <string>

namespace config {

std::int64_t unixMillisecondsNow();
std::string rfc3339(std::int64_t unixMs);

}  // namespace config
