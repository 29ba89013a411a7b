#include "base/fsid.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tf {
namespace {

// setfsuid/setfsgid report no error; asking again with an invalid id (-1)
// returns the current value without changing it.
uid_t CurrentFsUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t CurrentFsGid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// The raw system call changes only this thread; the libc wrapper would
// change every thread of the process.
long ThreadSetGroups(std::size_t n, const gid_t* list) { return ::syscall(SYS_setgroups, n, list); }

thread_local bool taskWorker = false;
// A task worker's groups are gone for good (or cannot be changed at all).
thread_local bool workerGroupsSettled = false;

}  // namespace

void FsIdGuard::SetTaskWorker() { taskWorker = true; }

FsIdGuard::FsIdGuard(uid_t uid, gid_t gid, bool dropGroups)
    : oldUid_(static_cast<uid_t>(-1)), oldGid_(static_cast<gid_t>(-1)) {
  if (dropGroups && taskWorker) {
    if (!workerGroupsSettled) {
      if (ThreadSetGroups(0, nullptr) != 0 && errno != EPERM) {
        err_ = tf::Error::FromErrno("setgroups", errno);
        return;
      }
      // EPERM: not permitted without privilege; then our groups are the caller's own.
      workerGroupsSettled = true;
    }
  } else if (dropGroups) {
    // One call covers the usual handful of groups; a longer list is sized first.
    gid_t few[32];
    int n = ::getgroups(32, few);
    if (n >= 0) {
      oldGroups_.assign(few, few + n);
    } else if (errno == EINVAL && (n = ::getgroups(0, nullptr)) >= 0) {
      oldGroups_.resize(static_cast<std::size_t>(n));
      if (n > 0) n = ::getgroups(n, oldGroups_.data());
    }
    if (n < 0) {
      err_ = tf::Error::FromErrno("getgroups", errno);
      return;
    }
    if (ThreadSetGroups(0, nullptr) != 0) {
      // Not permitted without privilege; then our groups are the caller's own.
      if (errno != EPERM) {
        err_ = tf::Error::FromErrno("setgroups", errno);
        return;
      }
    } else {
      groupsDropped_ = true;
    }
  }
  // Each call returns the id it replaced, which the destructor puts back.
  oldGid_ = static_cast<gid_t>(::setfsgid(gid));
  oldUid_ = static_cast<uid_t>(::setfsuid(uid));
  if (CurrentFsGid() != gid || CurrentFsUid() != uid)
    err_ = tf::Error("switch file-system ids to " + std::to_string(uid) + ":" + std::to_string(gid) +
                         ": not permitted",
                     EPERM);
}

FsIdGuard::~FsIdGuard() {
  ::setfsuid(oldUid_);
  ::setfsgid(oldGid_);
  if (groupsDropped_) ThreadSetGroups(oldGroups_.size(), oldGroups_.data());
}

}  // namespace tf
