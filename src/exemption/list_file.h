#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/logger.h"

namespace tf::exemption {

// The list file opened read-write and locked exclusively. The lock is
// released before the descriptor is closed.
struct LockedListFile {
  Fd fd;
  FlockGuard lock;
  // The file did not exist and this open created it.
  bool created = false;
  struct stat st {};
};

// Opens path (creating it with mode 0644 when missing, never following a
// symbolic link at its last element) and takes an exclusive flock on it,
// polling until waitLimit has passed. When the path names another file once
// the lock is granted (a writer renamed a new list over it meanwhile), it
// opens and locks again. Logs its steps with the Write messages.
std::expected<LockedListFile, Error> lockListFile(const std::string& path, std::chrono::milliseconds waitLimit,
                                                  Logger& log);

// The names of a list file as Read finds them, each with the key source of
// the comment line above it ("(unknown auth key file)" when there is none).
std::map<std::string, std::string> parseListFile(std::string_view content);

// The key source written for a name without a record.
inline constexpr std::string_view kUnknownSource = "(unknown auth key file)";

}  // namespace tf::exemption
