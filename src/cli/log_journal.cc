#include "cli/log_journal.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
// Without this, sd_journal_sendv() is a macro that adds CODE_FILE, CODE_LINE
// and CODE_FUNC pointing into this file.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace tf::cli {

JournalLogger::JournalLogger(bool debug, std::string identifier)
    : Logger(debug), identifier_(std::move(identifier)) {}

void JournalLogger::Write(Level level, std::string_view message, const std::source_location&) {
  std::string priority = "PRIORITY=" + std::to_string(static_cast<int>(level));
  std::string msg = "MESSAGE=";
  msg += message;
  std::string ident = "SYSLOG_IDENTIFIER=" + identifier_;
  static constexpr std::string_view facility = "SYSLOG_FACILITY=1";
  // No CODE_FILE, CODE_LINE or CODE_FUNC (see the include above): they
  // would point here and say nothing about where the message came from.
  std::array<iovec, 4> iov{{
      {priority.data(), priority.size()},
      {msg.data(), msg.size()},
      {ident.data(), ident.size()},
      {const_cast<char*>(facility.data()), facility.size()},
  }};
  std::lock_guard lock(mu_);
  ::sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

bool JournalReachable(const std::string& socketPath) {
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) return false;
  int rc;
  do {
    rc = ::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace tf::cli
