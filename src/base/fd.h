#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tf {

// Owns one file descriptor and closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

// Holds a flock() on a descriptor and releases it on destruction, which must
// happen before the descriptor is closed (declare the lock after the Fd).
class FlockGuard {
 public:
  FlockGuard() = default;
  explicit FlockGuard(int fd) : fd_(fd) {}
  ~FlockGuard() { Unlock(); }
  FlockGuard(FlockGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FlockGuard& operator=(FlockGuard&& o) noexcept {
    if (this != &o) {
      Unlock();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;
  void Unlock();

 private:
  int fd_ = -1;
};

// open(2), retried on EINTR; the error names the path.
std::expected<Fd, Error> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Writes all of data, retrying on EINTR and continuing after short writes.
Error WriteAll(int fd, std::string_view data, std::string_view what);

// Reads everything from fd. When limit is not 0, more than limit bytes is an
// error, and reading stops there.
std::expected<std::string, Error> ReadAll(int fd, std::string_view what, std::size_t limit = 0);

// Reads a whole file the ordinary way (following links).
std::expected<std::string, Error> ReadWholeFile(const std::string& path);

// Reads a whole file that must be a regular file: opened without blocking (a
// FIFO or device is refused, never waited on), at most limit bytes.
std::expected<std::string, Error> ReadRegularFile(const std::string& path, std::size_t limit);

// Creates dir and every missing ancestor with mode (before the umask).
// Existing directories are left alone; an existing non-directory fails.
Error MakeDirs(const std::string& dir, mode_t mode);

}  // namespace tf
