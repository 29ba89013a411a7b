/*
 * Builds one listed user's record. It looks the user up, makes the configured key file path
 * absolute against the home directory and tests that the file exists. It then either takes the
 * verdict of a matching KeyFileStamp or reads the file with the user's ids and checks its key
 * types. Outcomes travel in the shared userRef and in the TaskResult error, and the returned stamp
 * lets a later call skip the read.
 */
#include "exemption/user_check.h"

#include "base/fd.h"
#include "base/fsid.h"
#include "base/paths.h"
#include "exemption/key_type.h"

namespace tf::exemption {
namespace {

// Reads a listed user's key file with that user's rights; root's rights
// would let a link in the user's home reach any file of the host.
std::expected<std::string, Error> readAsUser(const UserRecord& u, const std::string& path) {
  uid_t uid = 0;
  gid_t gid = 0;
  // Ids that do not parse stop the read before any id switch is tried.
  if (!RecordIds(u, uid, gid)) return std::unexpected(Error("user " + u.Username + ": uid or gid is not a number"));
  // The read below runs while ids is alive; a guard that reports an error means the file is never
  // read.
  FsIdGuard ids(uid, gid, true);
  if (ids.Error()) return std::unexpected(ids.Error());
  return ReadRegularFile(path, kMaxReadSize);
}

}  // namespace

namespace {

// Both fields must agree, so a rewrite within the same second but at another nanosecond still
// counts as a change.
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

TaskResult<ListedUser> checkListedUser(const std::string& name, const conf::TallowfenConf& cfg, Logger& log,
                                       const UserDirectory& users, const KeyFileStamps* known) {
  auto ref = std::make_shared<userRef>();
  ref->uname = name;
  ref->valid = true;
  ref->authKeyFile = cfg.AuthKeyFile;
  TaskResult<ListedUser> out;
  std::optional<KeyFileStamp> stamp;

  // The lambda is called at once, so every early return still reaches the logging and the assembly
  // of out.value below; a record is delivered on every path.
  [&] {
    log.Debug("ExemptionList.Read: Performing validation on user '%v'.", name);
    UserLookup found = users.Find(name);
    // An outer failure is a look-up error and is passed on. An empty inner result is an absent
    // user, which only marks the record not valid.
    if (!found) {
      log.Err("ExemptionList.Read: Received error when resolving username '%v': %v", name, found.error());
      out.error = found.error();
      ref->valid = false;
      return;
    }
    if (!*found) {
      log.Warning(
          "ExemptionList.Read: User '%v' is in exemption list but does not exist. It will be trimmed on next Write.",
          name);
      ref->valid = false;
      return;
    }
    const UserRecord& user = **found;
    log.Debug("ExemptionList.Read: User '%v' found. Canonizing and checking for auth key file '%v'.", name,
              ref->authKeyFile);
    // A relative setting such as ".ssh/authorized_keys" is joined onto the user's home directory;
    // an absolute one is the same file for every user.
    if (!ref->authKeyFile.starts_with('/')) {
      ref->authKeyFile = JoinPath(user.HomeDir, ref->authKeyFile);
      log.Debug("ExemptionList.Read: User '%v' auth key file is now '%v'.", name, ref->authKeyFile);
    }
    struct stat st {};
    auto [exists, err] = CanonizePathExists(ref->authKeyFile, &st);
    ref->hasAuthKeyFile = exists;
    if (err) {
      log.Err("ExemptionList.Read: Received error when checking for auth key file '%v' for user '%v': %v",
              ref->authKeyFile, name, err);
      out.error = err;
      return;
    }
    // A missing key file returns with valid still true and no stamp.
    if (!exists) return;
    log.Debug("ExemptionList.Read: User '%v' has auth key file '%v' and it exists.", name, ref->authKeyFile);
    uid_t uid = 0;
    gid_t gid = 0;
    const bool ids = RecordIds(user, uid, gid);
    // A stamp is used only when one was passed, the user's ids parse (they are part of the stamp)
    // and debug is off. With debug on the file is always read, so the log matches a fresh read.
    if (known && ids && !log.DebugEnabled()) {
      auto it = known->find(name);
      if (it != known->end()) {
        const KeyFileStamp& k = it->second;
        // Device, inode, size, both times and owner ids must all match. Any difference falls
        // through to a real read.
        if (k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size &&
            sameTime(k.mtime, st.st_mtim) && sameTime(k.ctime, st.st_ctim) && k.uid == uid && k.gid == gid) {
          ref->valid = k.valid;
          // The reused stamp is handed on, so later calls can keep skipping the read while the
          // file stays unchanged.
          stamp = k;
          return;
        }
      }
    }
    auto text = readAsUser(user, ref->authKeyFile);
    if (!text) {
      log.Err("ExemptionList.Read: Received error when opening/reading user '%v' auth key file '%v': %v", name,
              ref->authKeyFile, text.error());
      out.error = text.error();
      return;
    }
    log.Debug("ExemptionList.Read: Successfully read user '%v' auth key file '%v'. Checking for valid key types.",
              name, ref->authKeyFile);
    // Absent ValidKeyTypes is passed on as an empty list.
    ref->valid = hasAllowedKeyType(*text, cfg.ValidKeyTypes.value_or(std::vector<std::string>{}), log,
                                   std::string_view(name));
    // The stamp pairs the stat taken before the read with the verdict just computed.
    if (ids) stamp = KeyFileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim,
                                  uid, gid, ref->valid};
  }();

  log.Debug("ExemptionList.Read: User '%v' userRef: %#v", name, ref);
  out.value = ListedUser{std::move(ref), std::move(stamp)};
  return out;
}

}  // namespace tf::exemption
