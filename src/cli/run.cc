/*
 * Resolves the per-user authorized-keys path and runs one management pass for the invoking user:
 * build and read the exemption list, add the user, update the sshd drop-in from the user's
 * verdict, then write the list back. Each step is reached only if the one before succeeded,
 * because Fatal never returns.
 */
#include "cli/run.h"

#include "base/paths.h"
#include "cli/console.h"
#include "exemption/exemption_list.h"

namespace tf::cli {

std::pair<bool, Error> ResolveAuthKeysFile(std::string& authKeysFile, const UserRecord& u) {
  // Example: ".ssh/authorized_keys" with home /home/alice becomes
  // /home/alice/.ssh/authorized_keys. Paths starting with "~" are left for canonicalization to
  // expand.
  if (!authKeysFile.starts_with('/') && !authKeysFile.starts_with('~'))
    authKeysFile = JoinPath(u.HomeDir, authKeysFile);
  return CanonizePathExists(authKeysFile);
}

int ManagementRun(const UserRecord& u, const std::shared_ptr<conf::TallowfenConf>& cfg,
                  const std::shared_ptr<Logger>& log, bool debug) {
  log->Debug("main: Getting exemption list.");
  auto [list, err] = exemption::NewExemptionList(cfg, log);
  if (err) {
    log->Err("main: Received error when getting ExemptionList: %v", err);
    // Fatal ends the process here, so code below runs only without an error.
    Fatal(err, debug);
  }
  if (Error e = list->Read()) {
    log->Err("main: Received error when reading ExemptionList: %v", e);
    Fatal(e, debug);
  }
  // The dump is costly and only ever meant for this one message.
  if (log->DebugEnabled()) log->Debug("main: Got exemption list:\n%v", Render(*list, true));

  log->Debug("main: Adding user '%v' to exemption list (will be cleaned/removed if invalid on write).", u.Username);
  auto [ref, addErr] = list->AddUser(&u);
  if (addErr) {
    log->Err("main: Received error when adding user to ExemptionList: %v", addErr);
    Fatal(addErr, debug);
  }
  // A null reference counts as not valid, so UpdateSshd is called with authkeyOk false.
  bool authkeyOk = ref && ref->valid;
  log->Debug("main: Managing SSHD configuration (authkeyOk: %v).", authkeyOk);

  auto [changed, sshdErr] = cfg->UpdateSshd(authkeyOk, &u);
  if (sshdErr) {
    log->Err("main: Received error when modifying SSHD configuration: %v", sshdErr);
    Fatal(sshdErr, debug);
  }
  log->Debug("main: User's SSHD configuration changed: %v", changed);

  log->Debug("main: Writing out new exemption file '%v'", list->FilePath());
  // The list is written only after the sshd update succeeded, so a failed update leaves the file
  // on disk as it was read.
  if (Error e = list->Write()) {
    log->Err("main: Received error when writing ExemptionList: %v", e);
    Fatal(e, debug);
  }
  return 0;
}

}  // namespace tf::cli
