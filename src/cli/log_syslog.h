#pragma once

#include <mutex>
#include <string>

#include "base/logger.h"

namespace tf::cli {

// Writes each message to the local syslog service with facility user, the
// level's severity and the prefix as the tag (with the process id). There
// is one syslog connection per process, so create at most one of these.
class SyslogLogger final : public Logger {
 public:
  SyslogLogger(bool debug, std::string tag);
  ~SyslogLogger() override;

 protected:
  void Write(Level level, std::string_view message, const std::source_location& loc) override;

 private:
  std::mutex mu_;
  std::string tag_;  // openlog() keeps the pointer, so the text lives here
};

// True when path exists and is not a regular file (a socket or another
// special file, following links).
bool SyslogAvailable(const std::string& path);

}  // namespace tf::cli
