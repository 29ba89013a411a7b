#pragma once

#include <array>
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace tf::cli {

// Bits of a log-line layout.
inline constexpr int logDate = 1;       // 2009/01/23
inline constexpr int logTime = 2;       // 01:23:23
inline constexpr int logMicro = 4;      // 01:23:23.123123; implies logTime
inline constexpr int logLongFile = 8;   // full path and line of the logging call
inline constexpr int logShortFile = 16; // last element of that path and line
inline constexpr int logUTC = 32;       // date and time in UTC, not local time

// The log-line layouts, indexed by the debug switch: off gives date, time
// and microseconds in UTC; on adds the full source location.
inline constexpr std::array<int, 2> stdlibLogFlags{logDate | logTime | logMicro | logUTC,
                                                   logDate | logTime | logMicro | logLongFile | logUTC};

// One log-file line: prefix (with its trailing blank), the date and time as
// flags select, the source location when flags ask for it followed by ": ",
// "[TAG] ", the message and a line feed (none is added when the message
// already ends in one).
std::string FormatLogLine(int flags, std::string_view prefix, std::chrono::system_clock::time_point when,
                          const std::source_location& loc, Level level, std::string_view message);

}  // namespace tf::cli
