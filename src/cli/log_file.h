#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/logger.h"

namespace tf::cli {

// The time source of log lines; a seam for tests.
using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Appends one line per message (see FormatLogLine) to an open file. A line
// the file refuses is dropped.
class FileLogger final : public Logger {
 public:
  FileLogger(bool debug, Fd file, std::string path, std::string prefix, int flags,
             LogClock clock = std::chrono::system_clock::now);

  // The canonical path the file was opened under.
  const std::string& Path() const { return path_; }

 protected:
  void Write(Level level, std::string_view message, const std::source_location& loc) override;

 private:
  std::mutex mu_;
  Fd file_;
  std::string path_;
  std::string prefix_;  // with its trailing blank
  int flags_;
  LogClock clock_;
};

// Opens one entry of the log-file list for appending, with the rights of
// uid/gid (the file-system ids of this thread are switched for the
// duration, so nothing is created with more rights than theirs). path is
// canonicalized in place first ("~" is the real user's home). A missing
// file gets its missing parent directories (0777 before the umask) and is
// created with mode 0600; an existing parent that is not a directory, a
// symbolic link in the last element, or anything but a regular file makes
// the entry unusable. Call it only while no other thread runs.
std::expected<Fd, Error> OpenLogFile(std::string& path, uid_t uid, gid_t gid);

}  // namespace tf::cli
