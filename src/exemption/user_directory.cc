#include "exemption/user_directory.h"

#include <pwd.h>

#include <cerrno>
#include <mutex>

namespace tf::exemption {
namespace {

// getpwent keeps one enumeration position for the whole process.
std::mutex pwentMu;

}  // namespace

UserDirectory UserDirectory::PerName() { return UserDirectory(); }

UserDirectory UserDirectory::Snapshot() {
  auto map = std::make_shared<std::unordered_map<std::string, UserRecord>>();
  {
    std::lock_guard lock(pwentMu);
    ::setpwent();
    while (passwd* pw = ::getpwent()) {
      // The first entry of a name wins, as with getpwnam.
      if (pw->pw_name) map->try_emplace(pw->pw_name, UserRecordFromPasswd(*pw));
    }
    ::endpwent();
  }
  UserDirectory d;
  d.byName_ = std::move(map);
  return d;
}

UserLookup UserDirectory::Find(std::string_view name) const {
  if (byName_ && PlausibleUserName(name)) {
    auto it = byName_->find(std::string(name));
    if (it != byName_->end()) return std::optional<UserRecord>(it->second);
  }
  return LookupUserName(name);
}

}  // namespace tf::exemption
