#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "cli/log_file.h"

namespace tf::cli {

// The log files tried, in order, when neither the journal nor syslog is there.
inline const std::vector<std::string> logFiles{"~/.quillmere/ferrowin.log"};

// The log prefix; filled with the invoking user's name.
inline constexpr std::string_view logPrefixFmt = "Tallowfen(%v)";

// Everything the logger is made from. The socket and device paths, the ids
// and the clock are seams for tests; the defaults are the real ones.
struct LoggerOptions {
  bool debug = false;
  std::string prefix;               // "Tallowfen(alice)"
  int flags = 0;                    // a layout from stdlibLogFlags
  std::vector<std::string> files = logFiles;
  std::string journalSocket = "/run/systemd/journal/socket";
  std::string syslogPath = "/dev/log";
  uid_t uid = ::getuid();           // whose rights create and open a log file
  gid_t gid = ::getgid();
  LogClock clock = std::chrono::system_clock::now;
};

// Chooses the destination once, in this order: the journal when its socket
// accepts a connection; syslog when the syslog path exists and is not a
// regular file; the first log file that opens for appending (entries that
// fail are skipped silently); otherwise a logger that discards everything,
// since neither the console nor the login may be burdened with log lines
// that have nowhere to go. Debug messages pass only with debug on.
std::pair<std::shared_ptr<Logger>, Error> NewLogger(const LoggerOptions& opts);

}  // namespace tf::cli
