/*
 * Decides whether a keys command path may run: realpath resolves it, then checkOne tests the
 * resolved file and each directory above it up to "/". The first failure ends the walk with its
 * Error; otherwise the resolved path is returned, so exactly the checked file is what runs.
 */
#include "exemption/trusted_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/paths.h"

namespace tf::exemption {
namespace {

Error checkOne(const std::string& resolved, const std::string& path, bool isFile) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno("keys command " + resolved + ": stat " + path, errno);
  const uid_t euid = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != euid)
    return Error("keys command " + resolved + ": " + path + " is owned by uid " + std::to_string(st.st_uid) +
                 ", not by root");
  if (isFile && !S_ISREG(st.st_mode)) return Error("keys command " + resolved + ": not a regular file");
  // Only a root-owned sticky directory escapes the write-bit test. The ownership test above runs
  // first, so a sticky directory of another uid still fails.
  const bool stickyRootDir = !isFile && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyRootDir)
    return Error("keys command " + resolved + ": " + path + " is writable by group or others");
  return {};
}

}  // namespace

std::expected<std::string, Error> TrustedProgram(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(Error::FromErrno("keys command " + path, errno));
  const std::string resolved = real.get();
  if (Error e = checkOne(resolved, resolved, true)) return std::unexpected(e);
  // For /usr/sbin/getkeys the walk checks /usr/sbin, then /usr, then "/", and stops after "/".
  for (std::string dir = ParentDir(resolved);; dir = ParentDir(dir)) {
    if (Error e = checkOne(resolved, dir, false)) return std::unexpected(e);
    if (dir == "/") break;
  }
  return resolved;
}

}  // namespace tf::exemption
