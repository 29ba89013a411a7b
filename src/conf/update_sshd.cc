/*
 * Makes a user's sshd drop-in exist or not exist, as asked. UpdateSshd renders the drop-in path
 * from the compiled template, or compiles SshdCfg itself when the record has none. It resolves the
 * path and checks whether anything exists there, and returns early when the existing state already
 * matches. Otherwise it creates private parent directories and writes the file through
 * WriteDropIn, or unlinks the file. After either change it reloads sshd through the injected
 * reload function or the default one. Every outcome is logged, and errors are returned unwrapped.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/format.h"
#include "base/paths.h"
#include "conf/conf.h"
#include "sshd/reload.h"

namespace tf::conf {

namespace {

// The single %v receives the user name; the rest is fixed text.
constexpr std::string_view kDropInFormat =
    "Match User %v\n\tAuthenticationMethods publickey,keyboard-interactive:pam\n";

// Creates or truncates the drop-in at path and writes content. A symbolic
// link at path is refused rather than followed, a FIFO or device is refused
// rather than waited on or written, and an existing file ends up with mode
// 0600 whatever it had.
Error WriteDropIn(const std::string& path, std::string_view content) {
  // O_NOFOLLOW makes a symbolic link at the final component fail with ELOOP, and O_NONBLOCK keeps
  // the open from waiting on a FIFO. The 0600 applies only to a file this call creates, and the
  // umask can narrow it.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  // The file was already opened, so this check is what refuses a directory-free special file such
  // as a FIFO or device.
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file", EINVAL);
  // Sets the mode explicitly, so both a newly created file and a pre-existing one end up 0600
  // whatever the umask.
  if (::fchmod(fd->Get(), 0600) != 0) return Error::FromErrno("chmod " + path, errno);
  return WriteAll(fd->Get(), content, path);
}

}  // namespace

std::pair<bool, Error> TallowfenConf::UpdateSshd(bool enabled, const UserRecord* u) const {
  NullLogger nullLog;
  // A record without a logger still works, because it writes to a local null logger.
  Logger& lg = log ? *log : static_cast<Logger&>(nullLog);

  if (u == nullptr) {
    lg.Err("TallowfenConf.UpdateSshd: User object must NOT be nil.");
    return {false, ErrNoMeObj};
  }
  lg.Debug("TallowfenConf.UpdateSshd: Invoking with cfg path tpl '%v'. User '%v' enabled: %v", SshdCfg, u->Username,
           enabled);

  // A record that was never loaded from a file has no compiled template;
  // compile its SshdCfg on the spot so that it still renders.
  std::expected<std::string, Error> rendered;
  // Records that did not come from ParseTallowfen have no cfgTpl. Compiling here means such a
  // record reports a malformed template through the same error path.
  if (cfgTpl) {
    rendered = cfgTpl->Render(*u);
  } else if (auto tpl = PathTemplate::Compile("sshdcfg", SshdCfg)) {
    rendered = tpl->Render(*u);
  } else {
    rendered = std::unexpected(tpl.error());
  }
  if (!rendered) {
    lg.Err("TallowfenConf.UpdateSshd: Received error when templating cfg path '%v' for user '%v': %v", SshdCfg,
           u->Username, rendered.error());
    return {false, rendered.error()};
  }

  std::string path = std::move(*rendered);
  // path is replaced by its canonical form, and all later steps and messages use that form. An
  // empty rendered path fails here with "empty path".
  auto [exists, err] = CanonizePathExists(path);
  if (err) {
    lg.Err("TallowfenConf.UpdateSshd: Received error when canonizing path '%v' for user '%v': %v", path,
           u->Username, err);
    return {false, err};
  }
  lg.Debug("TallowfenConf.UpdateSshd: Path '%v' for user '%v' exists: %v", path, u->Username, exists);

  // Only existence is compared. An existing file, or a link to one, counts as present whatever it
  // holds.
  if (enabled && exists) {
    lg.Info("TallowfenConf.UpdateSshd: No changes necessary; user '%v' has existing config '%v' already.",
            u->Username, path);
    return {false, {}};
  }
  if (!enabled && !exists) {
    lg.Info("TallowfenConf.UpdateSshd: No changes necessary; user '%v' does not have existing config '%v'.",
            u->Username, path);
    return {false, {}};
  }

  if (enabled) {
    std::string parent = ParentDir(path);
    // Missing directories are created 0700; existing ones keep their mode.
    if (Error e = MakeDirs(parent, 0700)) {
      lg.Err(
          "TallowfenConf.UpdateSshd: Received error when creating/ensuring parent directory '%v' for user '%v' "
          "cfgpath '%v': %v",
          parent, u->Username, path, e);
      return {false, e};
    }
    if (Error e = WriteDropIn(path, Format(kDropInFormat, u->Username))) {
      lg.Err("TallowfenConf.UpdateSshd: Received error when writing to '%v' for user '%v': %v", path, u->Username,
             e);
      return {false, e};
    }
    lg.Debug("TallowfenConf.UpdateSshd: Wrote out config '%v' for user '%v' successfully.", path, u->Username);
  } else {
    // unlink removes a symbolic link itself, not its target. A directory at the path fails here,
    // and nothing is reloaded.
    if (::unlink(path.c_str()) != 0) {
      Error e = Error::FromErrno("remove " + path, errno);
      lg.Err("TallowfenConf.UpdateSshd: Received error when removing config '%v' for user '%v': %v", path,
             u->Username, e);
      return {false, e};
    }
    lg.Debug("TallowfenConf.UpdateSshd: Removed '%v' for user '%v' successfully.", path, u->Username);
  }

  // reload is called only after a file was created or removed.
  auto [count, reloadErr] = reload ? reload() : sshd::ReloadSsh();
  if (reloadErr) {
    lg.Debug("TallowfenConf.UpdateSshd: Reloaded %v sshd processes", count);
    lg.Err("TallowfenConf.UpdateSshd: Received error when reloading sshd processes: %v", reloadErr);
    // The change is already on disk, so changed is reported as true together with the reload
    // error.
    return {true, reloadErr};
  }
  lg.Debug("TallowfenConf.UpdateSshd: Successfully reloaded %v sshd processes", count);
  return {true, {}};
}

}  // namespace tf::conf
