// The process's one logger: each line "YYYY/MM/DD HH:MM:SS text\n" in local time,
// written to standard error with a single write(2) under a lock so that lines from
// concurrent requests never mix. There are no levels.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace logging {

// Writes one line; a line feed is added unless `text` already ends with one.
void logLine(std::string_view text);

// The line logLine would write at time `when` (local time), for tests.
std::string formatLine(std::time_t when, std::string_view text);

}  // namespace logging
