#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/users.h"

namespace tf::exemption {

// Where the listed-user check finds user records: one database look-up per
// name, or a snapshot of the whole database taken once and consulted first.
// Names the snapshot lacks are still looked up one by one (directory
// services need not enumerate), so an absent user and a failed look-up stay
// apart exactly as with single look-ups. Safe for concurrent Find calls.
class UserDirectory {
 public:
  // Looks every name up on its own.
  static UserDirectory PerName();
  // Enumerates the user database once. Enumeration is serialized process-
  // wide; an enumeration that fails part way leaves a partial snapshot,
  // which only costs extra look-ups.
  static UserDirectory Snapshot();

  // The user called name: from the snapshot when it has the name, else
  // from LookupUserName (which reports implausible names as absent).
  UserLookup Find(std::string_view name) const;

  bool HasSnapshot() const { return byName_ != nullptr; }

 private:
  std::shared_ptr<const std::unordered_map<std::string, UserRecord>> byName_;
};

}  // namespace tf::exemption
