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
  // Marks the calling thread as a worker that only runs tasks and ends with
  // them: it then drops its supplementary groups once, for good, instead of
  // around every guard (root's own work needs no groups). Set by FanOut.
  static void SetTaskWorker();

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
