#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tf {

// One entry of the system user database. Template references use exactly
// these field names.
struct UserRecord {
  std::string Username;
  std::string Uid;
  std::string Gid;
  std::string Name;  // the full name (first part of the GECOS field)
  std::string HomeDir;
};

void FormatValue(std::string& out, const UserRecord& u, bool detailed);

// The record of one passwd entry, as every look-up fills it.
UserRecord UserRecordFromPasswd(const ::passwd& pw);

// The result of a look-up: a value holding nullopt means the database has no
// such user; an error means the look-up itself failed.
using UserLookup = std::expected<std::optional<UserRecord>, Error>;

// Looks a user up by numeric id.
UserLookup LookupUserId(uid_t uid);

// Looks a user up by name. A name that cannot be a user name (empty, longer
// than the system's limit, or holding a control character) is reported as
// absent without asking the database, which some modules do not survive.
UserLookup LookupUserName(std::string_view name);

// False for names that must not reach the user database.
bool PlausibleUserName(std::string_view name);

// The errors used when an id or name has no entry.
Error UnknownUserIdError(uid_t uid);
Error UnknownUserError(std::string_view name);

// Numeric ids of a record; false when its Uid/Gid text is not a number.
bool RecordIds(const UserRecord& u, uid_t& uid, gid_t& gid);

}  // namespace tf
