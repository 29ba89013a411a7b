/*
 * Logs to a file and opens that file on behalf of the invoking user. OpenLogFile prepares the
 * descriptor, which is then handed to FileLogger. FileLogger reads the clock and formats each
 * message with FormatLogLine under its mutex, so lines from concurrent threads do not interleave,
 * then appends the line with WriteAll.
 */
#include "cli/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fsid.h"
#include "base/paths.h"
#include "cli/log_line.h"

namespace tf::cli {

FileLogger::FileLogger(bool debug, Fd file, std::string path, std::string prefix, int flags, LogClock clock)
    : Logger(debug),
      file_(std::move(file)),
      path_(std::move(path)),
      prefix_(std::move(prefix)),
      flags_(flags),
      clock_(std::move(clock)) {}

void FileLogger::Write(Level level, std::string_view message, const std::source_location& loc) {
  std::lock_guard lock(mu_);
  std::string line = FormatLogLine(flags_, prefix_, clock_(), loc, level, message);
  (void)WriteAll(file_.Get(), line, path_);
}

std::expected<Fd, Error> OpenLogFile(std::string& path, uid_t uid, gid_t gid) {
  if (Error e = CanonizePath(path)) return std::unexpected(e);
  // The guard stays alive until return, so the stat, directory creation and open below all run
  // under the caller's ids. A failure to switch ends here.
  FsIdGuard asCaller(uid, gid, false);
  if (asCaller.Error()) return std::unexpected(asCaller.Error());

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(Error::FromErrno("stat " + path, errno));
    // Only a missing path leads to creating its parent directories. Any other stat failure, such
    // as a denied search, gives up on this entry.
    if (Error e = MakeDirs(ParentDir(path), 0777)) return std::unexpected(e);
  }
  // O_NOFOLLOW: a link planted at the log path must not send our writes
  // elsewhere; O_NONBLOCK: a FIFO there must not stall the login.
  auto fd = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (!fd) return fd;
  // The check is made on the opened descriptor, not the path, so the file checked is the one that
  // will be written to.
  if (::fstat(fd->Get(), &st) != 0) return std::unexpected(Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("open " + path + ": not a regular file", EINVAL));
  int fl = ::fcntl(fd->Get(), F_GETFL);
  // O_NONBLOCK is cleared once the file is known to be regular, so later writes run in blocking
  // mode.
  if (fl < 0 || ::fcntl(fd->Get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return std::unexpected(Error::FromErrno("fcntl " + path, errno));
  return fd;
}

}  // namespace tf::cli
