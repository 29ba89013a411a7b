/*
 * Turns entries of the system user database into UserRecord values, storing the numeric ids as
 * decimal text. It looks users up by id or by name through the reentrant getpw*_r calls. One
 * shared template owns the scratch buffer and sorts every answer into found, absent or failed.
 * RecordIds turns the stored id text back into numbers.
 */
#include "base/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/format.h"

namespace tf {

UserRecord UserRecordFromPasswd(const passwd& pw) {
  UserRecord u;
  // A null string field becomes an empty string instead of being dereferenced.
  u.Username = pw.pw_name ? pw.pw_name : "";
  u.Uid = std::to_string(pw.pw_uid);
  u.Gid = std::to_string(pw.pw_gid);
  std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  // A GECOS field of "Ann Lee,Room 1" gives "Ann Lee". With no comma, find returns npos and substr
  // keeps the whole field.
  u.Name = gecos.substr(0, gecos.find(','));
  u.HomeDir = pw.pw_dir ? pw.pw_dir : "";
  return u;
}

namespace {

// A zero return with a null result, ENOENT and ESRCH are all treated as absence rather than as a
// failed look-up.
bool IsNotFound(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH; }

template <class Fn>
UserLookup Lookup(Fn&& call, const std::string& what) {
  // The buffer starts at the size sysconf suggests, or 16384 bytes when it gives none. On ERANGE
  // it doubles until it reaches 1 << 24 bytes. An ERANGE at that size falls through to the error
  // return.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    int rc = call(&pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // The result pointer is checked before rc, so a filled entry counts as found whatever the
    // return code.
    if (result) return std::optional<UserRecord>(UserRecordFromPasswd(pw));
    if (IsNotFound(rc)) return std::optional<UserRecord>();
    // The _r calls return their error code rather than setting errno, so rc is passed in to
    // describe the failure.
    return std::unexpected(Error::FromErrno(what, rc));
  }
}

}  // namespace

void FormatValue(std::string& out, const UserRecord& u, bool detailed) {
  RecordWriter(out, "UserRecord", detailed)
      .Field("Username", u.Username)
      .Field("Uid", u.Uid)
      .Field("Gid", u.Gid)
      .Field("Name", u.Name)
      .Field("HomeDir", u.HomeDir);
}

UserLookup LookupUserId(uid_t uid) {
  return Lookup([uid](passwd* pw, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, pw, b, n, r); },
                "user: lookup userid " + std::to_string(uid));
}

bool PlausibleUserName(std::string_view name) {
  if (name.empty()) return false;
  long max = ::sysconf(_SC_LOGIN_NAME_MAX);
  std::size_t limit = max > 0 ? static_cast<std::size_t>(max) : 256;
  // The name must be strictly shorter than the limit: with a limit of 256, a 255-byte name passes
  // and a 256-byte name fails. Bytes below 0x20 and DEL are rejected as well.
  if (name.size() >= limit) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

UserLookup LookupUserName(std::string_view name) {
  // A name that cannot be a user name comes back as absent, not as an error.
  if (!PlausibleUserName(name)) return std::optional<UserRecord>();
  // A string_view need not end in a null byte, so the name is copied for getpwnam_r.
  std::string n(name);
  return Lookup([&n](passwd* pw, char* b, std::size_t sz, passwd** r) { return ::getpwnam_r(n.c_str(), pw, b, sz, r); },
                "user: lookup username " + n);
}

Error UnknownUserIdError(uid_t uid) { return Error("user: unknown userid " + std::to_string(uid)); }

Error UnknownUserError(std::string_view name) { return Error("user: unknown user " + std::string(name)); }

bool RecordIds(const UserRecord& u, uid_t& uid, gid_t& gid) {
  auto parse = [](const std::string& s, auto& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed and must not be empty. "12a", "" and "-1" all fail, and so
    // does a value too large for the id type.
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  return parse(u.Uid, uid) && parse(u.Gid, gid);
}

}  // namespace tf
