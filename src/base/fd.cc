/*
 * Wraps POSIX file calls with EINTR retries and errors that name the path: opening with
 * close-on-exec, writing and reading whole buffers, reading only regular files under a size limit,
 * and creating directory chains. Fd and FlockGuard mark themselves empty after releasing, so a
 * second Close or Unlock does nothing.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace tf {

void Fd::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FlockGuard::Unlock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }
}

std::expected<Fd, Error> OpenFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is always added so descriptors do not pass into programs started by exec.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    return std::unexpected(Error::FromErrno("open " + path, errno));
  }
}

Error WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + std::string(what), errno);
    }
    // A zero-byte write would loop forever, so it is reported as EIO.
    if (n == 0) return Error("write " + std::string(what) + ": short write", EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, Error> ReadAll(int fd, std::string_view what, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read " + std::string(what), errno));
    }
    if (n == 0) return out;
    // The check comes before appending, so the result never exceeds limit; with limit 1024, reads
    // of 1000 then 100 bytes fail at the second.
    if (limit && out.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(Error("read " + std::string(what) + ": larger than the limit of " +
                                       std::to_string(limit) + " bytes",
                                   EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, Error> ReadWholeFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->Get(), path);
}

std::expected<std::string, Error> ReadRegularFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the type check after
  // fstat then refuses it.
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return std::unexpected(Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("read " + path + ": not a regular file", EINVAL));
  // The up-front size check rejects large files early; ReadAll still enforces limit in case the
  // file grows meanwhile.
  if (limit && static_cast<std::size_t>(st.st_size) > limit)
    return std::unexpected(Error("read " + path + ": larger than the limit of " + std::to_string(limit) +
                                     " bytes",
                                 EFBIG));
  return ReadAll(fd->Get(), path, limit);
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + dir + ": not a directory", ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  // Parents are created first; slash > 0 stops at the root, so "/a" does not recurse on an empty
  // string.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirs(dir.substr(0, slash), mode)) return e;
  }
  // EEXIST is accepted because another process may create the directory between stat and mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Error::FromErrno("mkdir " + dir, errno);
  return {};
}

}  // namespace tf
