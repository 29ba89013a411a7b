/*
 * Sends log messages to the local syslog service and checks whether that service's path exists.
 */
#include "cli/log_syslog.h"

#include <sys/stat.h>
#include <syslog.h>

namespace tf::cli {

SyslogLogger::SyslogLogger(bool debug, std::string tag) : Logger(debug), tag_(std::move(tag)) {
  ::openlog(tag_.c_str(), LOG_PID, LOG_USER);
}

SyslogLogger::~SyslogLogger() { ::closelog(); }

void SyslogLogger::Write(Level level, std::string_view message, const std::source_location&) {
  // The copy supplies the terminating NUL that a string_view lacks. Passing it through "%s" keeps
  // percent signs in the message from acting as format directives.
  std::string msg(message);
  std::lock_guard lock(mu_);
  ::syslog(LOG_USER | static_cast<int>(level), "%s", msg.c_str());
}

bool SyslogAvailable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace tf::cli
