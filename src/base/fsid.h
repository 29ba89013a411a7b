#pragma once

#include <sys/types.h>

#include <vector>

#include "base/error.h"

namespace tf {

// Switches the calling thread's file-system uid and gid (and, optionally,
// empties its supplementary groups) so that files are opened with another
// user's rights, and switches back on destruction. Only the calling thread
// is affected. Check Error() before relying on the switch.
class FsIdGuard {
 public:
  FsIdGuard(uid_t uid, gid_t gid, bool dropGroups);
  ~FsIdGuard();
  FsIdGuard(const FsIdGuard&) = delete;
  FsIdGuard& operator=(const FsIdGuard&) = delete;

  const tf::Error& Error() const { return err_; }

 private:
  uid_t oldUid_;
  gid_t oldGid_;
  bool groupsDropped_ = false;
  std::vector<gid_t> oldGroups_;
  tf::Error err_;
};

}  // namespace tf
