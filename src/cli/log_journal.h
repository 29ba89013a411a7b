#pragma once

#include <mutex>
#include <string>

#include "base/logger.h"

namespace tf::cli {

// Sends one native journal entry per message with the fields PRIORITY (the
// level's severity), MESSAGE, SYSLOG_IDENTIFIER (the prefix) and
// SYSLOG_FACILITY=1, and nothing else of its own (no CODE_FILE or
// CODE_LINE). A refused entry is dropped.
class JournalLogger final : public Logger {
 public:
  JournalLogger(bool debug, std::string identifier);

 protected:
  void Write(Level level, std::string_view message, const std::source_location& loc) override;

 private:
  std::mutex mu_;
  std::string identifier_;
};

// True when a local datagram socket can connect to socketPath, which is how
// the journal is told apart from a stale socket file.
bool JournalReachable(const std::string& socketPath);

}  // namespace tf::cli
