/*
 * Builds one log-file line from a flag layout, a time point, a source location, a level and a
 * message. Each part appears only when its flags select it, and the parts always follow the same
 * order.
 */
#include "cli/log_line.h"

#include <cstdio>
#include <ctime>

namespace tf::cli {

std::string FormatLogLine(int flags, std::string_view prefix, std::chrono::system_clock::time_point when,
                          const std::source_location& loc, Level level, std::string_view message) {
  std::string out(prefix);
  if (flags & (logDate | logTime | logMicro)) {
    using namespace std::chrono;
    auto sinceEpoch = when.time_since_epoch();
    auto secs = floor<seconds>(sinceEpoch);
    // The time is floored to whole seconds and the remainder is taken, so the fraction is cut, not
    // rounded. For example, 07.999999999 gives second 7 and 999999 microseconds.
    auto micros = duration_cast<microseconds>(sinceEpoch - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    if (flags & logUTC) {
      ::gmtime_r(&t, &tm);
    } else {
      ::localtime_r(&t, &tm);
    }
    char buf[64];
    if (flags & logDate) {
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      out += buf;
    }
    // logMicro alone also prints the time, with the fraction appended, e.g. 05:06:07.000089.
    if (flags & (logTime | logMicro)) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      out += buf;
      if (flags & logMicro) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out += buf;
      }
      out += ' ';
    }
  }
  if (flags & (logLongFile | logShortFile)) {
    std::string_view file = loc.file_name();
    // logShortFile wins even when logLongFile is also set: /src/cli/run.cc becomes run.cc, and a
    // name without a slash stays whole.
    if (flags & logShortFile) {
      auto slash = file.find_last_of('/');
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    }
    out += file;
    out += ':';
    out += std::to_string(loc.line());
    out += ": ";
  }
  out += '[';
  out += LevelTag(level);
  out += "] ";
  out += message;
  // An empty message still gets one line feed, giving "[INFO] \n".
  if (!message.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace tf::cli
