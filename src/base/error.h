#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

// An error value. A default-constructed Error means "no error". Errors are
// cheap to copy; copies of one error (and of a sentinel) compare equal by
// identity, so sentinels such as ErrNoConf can be recognised with Is().
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0);

  // An error from a failed system call: "<what>: <strerror(err)>", keeping err.
  static Error FromErrno(std::string_view what, int err);

  bool HasError() const { return impl_ != nullptr; }
  explicit operator bool() const { return HasError(); }

  // The message text; empty for "no error".
  const std::string& Message() const;
  // The errno the error came from, or 0.
  int Errno() const;
  // True when both refer to the same error object (or both are "no error").
  bool Is(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    int sysErrno;
  };
  std::shared_ptr<const Impl> impl_;
};

// An aggregate error: members in the order added, joined by the separator.
// Filled by one thread only.
class ErrorList {
 public:
  explicit ErrorList(std::string separator = "\n") : sep_(std::move(separator)) {}

  // Appends err; adding "no error" does nothing.
  void Add(const Error& err);
  bool Empty() const { return members_.empty(); }
  std::size_t Size() const { return members_.size(); }
  const std::vector<Error>& Members() const { return members_; }
  std::string Message() const;
  // The list as one Error value, or "no error" when it has no member.
  Error AsError() const;

 private:
  std::string sep_;
  std::vector<Error> members_;
};

}  // namespace tf
