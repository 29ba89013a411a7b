/*
 * Implements Error and ErrorList: every copy of an Error shares one immutable message-and-errno
 * record, and an ErrorList keeps only real errors and joins their messages.
 */
#include "base/error.h"

#include <cstring>

namespace tf {

Error::Error(std::string message, int sysErrno)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), sysErrno})) {}

Error Error::FromErrno(std::string_view what, int err) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg), err);
}

const std::string& Error::Message() const {
  static const std::string empty;
  // A default Error has no record, so a static empty string is returned by reference instead.
  return impl_ ? impl_->message : empty;
}

int Error::Errno() const { return impl_ ? impl_->sysErrno : 0; }

void ErrorList::Add(const Error& err) {
  if (err) members_.push_back(err);
}

std::string ErrorList::Message() const {
  std::string out;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i) out += sep_;
    out += members_[i].Message();
  }
  return out;
}

Error ErrorList::AsError() const { return Empty() ? Error() : Error(Message()); }

}  // namespace tf
