/*
 * Maintains the exemption list. NewExemptionList canonicalizes the file path and calls Read, which
 * replaces Users with the file's lines and re-checks each name in parallel through
 * checkListedUser, passing in the key-file stamps of the previous Read. AddUser judges the
 * invoking user from the authorized-keys file, read with the caller's real ids, or else from the
 * keys command, and appends the name and its record whatever the verdict. Clean then narrows Users
 * to sorted, trimmed, unique names with a valid record and leaves UserRefs as it is. AddUser and
 * Clean call Read first when Users or UserRefs is unset.
 */
#include "exemption/exemption_list.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/fanout.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/fsid.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "conf/strip_lines.h"
#include "exemption/key_type.h"
#include "exemption/trusted_program.h"
#include "exemption/user_check.h"
#include "exemption/user_directory.h"

namespace tf::exemption {

const Error ErrEmptyExemptFile("no exemption file is provided/defined");

// A null log becomes MakeNullLogger's logger, which is why the methods dereference log_ without a
// check; without a cfg, filePath_ stays empty and Read returns ErrEmptyExemptFile.
ExemptionList::ExemptionList(std::shared_ptr<conf::TallowfenConf> cfg, std::shared_ptr<Logger> log)
    : cfg_(std::move(cfg)), log_(log ? std::move(log) : MakeNullLogger()) {
  if (cfg_) filePath_ = cfg_->ExemptUserFile;
}

std::pair<std::unique_ptr<ExemptionList>, Error> NewExemptionList(std::shared_ptr<conf::TallowfenConf> cfg,
                                                                  std::shared_ptr<Logger> log) {
  // A missing config falls back to the defaults, so the list and its keys-command lookups always
  // have a cfg_ to read.
  if (!cfg) cfg = std::make_shared<conf::TallowfenConf>(conf::DefaultTallowfenConf());
  std::unique_ptr<ExemptionList> list(new ExemptionList(std::move(cfg), std::move(log)));
  Logger& l = *list->log_;
  // CanonizePath rewrites filePath_ in place, so the path as configured is kept for the error
  // message.
  std::string given = list->filePath_;
  if (Error err = CanonizePath(list->filePath_)) {
    l.Err("NewExemptionList: Received error when canonizing path '%v': %v", given, err);
    return {std::move(list), err};
  }
  if (Error err = list->Read()) {
    l.Err("NewExemptionList: Received error when reading exemption list '%v': %v", list->filePath_, err);
    return {std::move(list), err};
  }
  return {std::move(list), Error()};
}

Error ExemptionList::Read() {
  Logger& l = *log_;
  l.Debug("ExemptionList.Read: Reading file '%v'.", filePath_);
  if (filePath_.empty()) {
    l.Err("ExemptionList.Read: Received error when reading file '%v': %v", filePath_, ErrEmptyExemptFile);
    return ErrEmptyExemptFile;
  }
  auto [exists, err] = CanonizePathExists(filePath_);
  if (err) {
    l.Err("ExemptionList.Read: Received error when canonizing path '%v': %v", filePath_, err);
    return err;
  }
  if (!exists) {
    l.Debug(
        "ExemptionList.Read: Exemption file '%v' does not exist, so nothing to read. The file will be created "
        "automatically on first Write, even if empty. Returning.",
        filePath_);
    return {};
  }
  auto content = ReadRegularFile(filePath_, kMaxReadSize);
  if (!content) {
    l.Err("ExemptionList.Read: Received error when opening/reading file '%v': %v", filePath_, content.error());
    return content.error();
  }
  std::vector<std::string> lines = conf::StringStripLines(*content);
  const std::size_t n = lines.size();
  l.Debug("ExemptionList.Read: Retrieved stripped contents of '%v': %#v", filePath_, lines);

  // Users is rebuilt from the stripped lines in file order, one entry per line, before any check
  // runs.
  Users.emplace();
  Users->reserve(n);
  // Nothing looks at the old records while the new ones are made; letting
  // them go now halves the memory a long list needs.
  UserRefs.emplace();
  for (std::size_t i = 0; i < n; ++i) {
    l.Debug("ExemptionList.Read: Populating data for user line '%v' (%v/%v)", lines[i], i + 1, n);
    Users->push_back(lines[i]);
  }
  // Taking a snapshot scans the whole database once; for a short list the
  // single look-ups are cheaper.
  UserDirectory users = n >= SnapshotThreshold ? UserDirectory::Snapshot() : UserDirectory::PerName();
  l.Debug("ExemptionList.Read: Waiting for %v users to be iterated...", n);
  // The run reads the list twice in a row; key files unchanged since the
  // first read keep their verdict instead of being read again.
  auto [checked, errs] = FanOut<ListedUser>(
      n, [&](std::size_t i) { return checkListedUser(lines[i], *cfg_, l, users, &stamps_); });
  l.Debug("ExemptionList.Read: Finished iterating %v users.", n);

  // A new map is filled instead of editing stamps_, because the workers read the old map through
  // the pointer until FanOut returns; stamps of names no longer listed drop out.
  KeyFileStamps stamps;
  for (auto& c : checked) {
    // Results are keyed by the record's own name, so two results with the same name leave only the
    // later one.
    if (c.stamp) stamps[c.ref->uname] = std::move(*c.stamp);
    (*UserRefs)[c.ref->uname] = std::move(c.ref);
  }
  stamps_ = std::move(stamps);
  // base_ keeps the lines as read, the baseline against which Write tells another run's changes
  // from this run's.
  base_ = std::move(lines);
  // Per-name errors come back only after Users, UserRefs, stamps_ and base_ have been replaced, so
  // a partly failed Read still leaves the new list.
  if (!errs.Empty()) return errs.AsError();
  l.Debug("ExemptionList.Read: New user list: %#v", *Users);
  l.Debug("ExemptionList.Read: User refs: %#v", *UserRefs);
  return {};
}

std::optional<std::string> ExemptionList::runKeysCmd(const std::string& user) {
  Logger& l = *log_;
  // A reference into the shared config: canonicalizing below rewrites KeysCmd for every holder of
  // cfg_, and given keeps the configured text for the message.
  std::string& cmd = *cfg_->KeysCmd;
  const std::string given = cmd;
  auto [exists, err] = CanonizePathExists(cmd);
  if (err) {
    l.Warning("ExemptionList.AddUser: Failed to resolve AuthorizedKeysCommand `%v`: %v", given, err);
    return std::nullopt;
  }
  if (!exists) {
    l.Warning("ExemptionList.AddUser: AuthorizedKeysCommand program '%v' does not exist.", cmd);
    return std::nullopt;
  }
  // Root runs it: a program or directory someone else can change would let
  // them choose what root runs (a "~/..." path would be the user's own).
  auto trusted = TrustedProgram(cmd);
  if (!trusted) {
    l.Warning("ExemptionList.AddUser: Failed to resolve AuthorizedKeysCommand `%v`: %v", cmd, trusted.error());
    return std::nullopt;
  }
  l.Debug("ExemptionList.AddUser: Running '%v' for user %v", cmd + " " + user, user);
  SpawnSpec spec;
  spec.path = *trusted;
  spec.args = {user};
  spec.capture = true;
  spec.timeout = KeysCmdTimeout;
  spec.outputLimit = kMaxReadSize;
  SpawnResult res = RunProgram(spec);
  if (res.overLimit) {
    // Part of an oversized answer is no answer; and it does not belong in a log.
    res.out.clear();
    res.err.clear();
  }
  // A failed run is only a warning; its captured output is still returned below.
  if (!res.Success()) {
    l.Warning("ExemptionList.AddUser: Error when running AuthorizedKeysCommand '%v': %v", cmd, res.AsError());
    l.Debug("ExemptionList.AddUser: STDERR:\n%v", res.err);
  }
  l.Debug("ExemptionList.AddUser: User '%v' AuthorizedKeysCommand STDOUT:\n%v", user, res.out);
  l.Debug("ExemptionList.AddUser: User '%v' AuthorizedKeysCommand STDERR:\n%v", user, res.err);
  // Returns stdout even after a failed or over-limit run (then empty), so the caller sets
  // hasAuthKeys; nullopt comes only when the program cannot be resolved, is missing or is not
  // trusted.
  return std::move(res.out);
}

std::pair<std::shared_ptr<userRef>, Error> ExemptionList::AddUser(const UserRecord* u) {
  Logger& l = *log_;
  // The record is made first so that every path, the error paths included, returns one.
  auto ref = std::make_shared<userRef>();
  if (!u) {
    l.Err("ExemptionList.AddUser: Received error when adding user: %v", conf::ErrNoMeObj);
    return {ref, conf::ErrNoMeObj};
  }
  ref->uname = u->Username;
  ref->authKeyFile = cfg_->AuthKeyFile;
  l.Debug("ExemptionList.AddUser: Adding user '%v'.", u->Username);
  if (!Users || !UserRefs) {
    l.Debug("ExemptionList.AddUser: Users or UserRefs nil; performing read for existing list (if any).");
    if (Error err = Read()) {
      l.Err("ExemptionList.AddUser: Received error when trying to read existing exemptions: %v", err);
      return {ref, err};
    }
  }

  l.Debug("ExemptionList.AddUser: Canonizing auth key file '%v'.", ref->authKeyFile);
  // A relative setting is taken from the user's home: ".ssh/authorized_keys" with home "/home/a"
  // becomes "/home/a/.ssh/authorized_keys".
  if (!ref->authKeyFile.starts_with('/')) ref->authKeyFile = JoinPath(u->HomeDir, ref->authKeyFile);
  l.Debug("ExemptionList.AddUser: Resolved auth key file to '%v'.", ref->authKeyFile);
  auto [exists, err] = CanonizePathExists(ref->authKeyFile);
  // Recorded before the error check, so an error return still carries what the existence test
  // reported.
  ref->hasAuthKeyFile = exists;
  if (err) {
    l.Err("ExemptionList.AddUser: Received error when checking for existence of auth key file '%v': %v",
          ref->authKeyFile, err);
    return {ref, err};
  }
  std::string keyText;
  if (exists) {
    l.Debug("ExemptionList.AddUser: Auth key file '%v' for user found/exists.", ref->authKeyFile);
    std::expected<std::string, Error> text;
    {
      // The caller's own rights, as the SSH daemon reads the file: a link
      // to a file the caller may not read must not be read for them.
      FsIdGuard ids(::getuid(), ::getgid(), false);
      // The block limits the id switch to the read alone; the logging and returns below run
      // outside it.
      text = ids.Error() ? std::expected<std::string, Error>(std::unexpected(ids.Error()))
                         : ReadRegularFile(ref->authKeyFile, kMaxReadSize);
    }
    if (!text) {
      l.Err("ExemptionList.AddUser: Received error when attempting to read auth key file '%v': %v",
            ref->authKeyFile, text.error());
      return {ref, text.error()};
    }
    ref->hasAuthKeys = true;
    keyText = std::move(*text);
  } else if (cfg_->KeysCmd) {
    l.Debug("ExemptionList.AddUser: Auth key file '%v' for user does not exist; checking AuthorizedKeysCommand '%v'.",
            ref->authKeyFile, *cfg_->KeysCmd);
    if (auto out = runKeysCmd(u->Username)) {
      ref->hasAuthKeys = true;
      keyText = std::move(*out);
    }
  } else {
    l.Debug("ExemptionList.AddUser: No suitable key fetching for user '%v' found/exists.", u->Username);
  }
  if (ref->hasAuthKeys) {
    l.Debug("ExemptionList.AddUser: Checking for valid key types.");
    // An unset ValidKeyTypes passes an empty list of allowed types to the check.
    ref->valid = hasAllowedKeyType(keyText, cfg_->ValidKeyTypes.value_or(std::vector<std::string>{}), l,
                                   std::nullopt);
  }

  l.Debug("ExemptionList.AddUser: Adding userRef: %#v", ref);
  // Read leaves both unset when the file does not exist, so they are created here.
  if (!Users) Users.emplace();
  if (!UserRefs) UserRefs.emplace();
  // The name is appended even if it is already listed; Clean removes duplicates and invalid names
  // later.
  Users->push_back(u->Username);
  (*UserRefs)[u->Username] = ref;
  // added_ lets Write keep this run's addition when it merges with the file's current content.
  added_.push_back(u->Username);
  return {ref, {}};
}

Error ExemptionList::Clean() {
  Logger& l = *log_;
  l.Debug("ExemptionList.Clean: Performing Cleaning.");
  if (!Users || !UserRefs) {
    l.Debug("ExemptionList.Clean: Users or UserRefs nil; performing read for existing list (if any).");
    if (Error err = Read()) {
      l.Err("ExemptionList.Clean: Received error when trying to read existing exemptions: %v", err);
      return err;
    }
    // No file: nothing is listed yet.
    if (!Users) Users.emplace();
    if (!UserRefs) UserRefs.emplace();
  }
  std::vector<std::string>& users = *Users;
  const std::size_t count = users.size();
  l.Debug("ExemptionList.Clean: User list has %v entries. Pre-sort: %#v", count, users);
  std::sort(users.begin(), users.end());
  l.Debug("ExemptionList.Clean: User list post-sort: %#v", users);

  std::vector<std::string> fresh;
  fresh.reserve(count);
  // Trimming can bring equal names apart in the sorted order, so duplicates
  // are found by name rather than by neighbour.
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& raw = users[i];
    l.Debug("ExemptionList.Clean: Validating user '%v' (%v/%v)", raw, i + 1, count);
    // The lookup uses the untrimmed line, so a line without a record of exactly that name is
    // dropped, even when its trimmed name has one.
    auto it = UserRefs->find(raw);
    if (it == UserRefs->end()) {
      l.Debug("ExemptionList.Clean: User '%v' does not have a userRef in UserRefs; skipping.", raw);
      continue;
    }
    l.Debug("ExemptionList.Clean: Found userRef for user '%v'.", raw);
    std::string_view name = TrimSpace(raw);
    l.Debug("ExemptionList.Clean: Sanitized user to '%v'.", name);
    if (name.empty() || name.front() == '#') {
      l.Debug("ExemptionList.Clean: Username '%v' is empty or seems to be a comment; skipping.", name);
      continue;
    }
    l.Debug("ExemptionList.Clean: User '%v' userRef: %#v", name, it->second);
    // A null record is treated like an invalid one.
    if (!it->second || !it->second->valid) {
      l.Debug("ExemptionList.Clean: User '%v' is invalid; not adding to new list.", name);
      continue;
    }
    if (seen.emplace(name).second) {
      fresh.emplace_back(name);
      l.Debug("ExemptionList.Clean: Added user '%v' to user list.", name);
    } else {
      l.Debug("ExemptionList.Clean: User '%v' was detected as dupe.", name);
    }
  }
  // Trimming can reorder names: " bob" sorts before "alice" because a space sorts before letters,
  // yet "bob" must follow "alice", hence the second sort.
  std::sort(fresh.begin(), fresh.end());
  // Only Users changes; the records of dropped names stay in UserRefs.
  users = std::move(fresh);
  l.Debug("ExemptionList.Clean: User list now has %v users.", users.size());
  return {};
}

void FormatValue(std::string& out, const userRef& r, bool detailed) {
  RecordWriter(out, "userRef", detailed)
      .Field("uname", r.uname)
      .Field("valid", r.valid)
      .Field("hasAuthKeys", r.hasAuthKeys)
      .Field("hasAuthKeyFile", r.hasAuthKeyFile)
      .Field("authKeyFile", r.authKeyFile);
}

void FormatValue(std::string& out, const ExemptionList& l, bool detailed) {
  using tf::FormatValue;
  if (!detailed) {
    // The short form shows only the names and the path, leaving out records, config and logger.
    RecordWriter(out, "ExemptionList", false).Field("Users", l.Users).Field("filePath", l.filePath_);
    return;
  }
  out += "ExemptionList{\n  Users: ";
  FormatValue(out, l.Users, true);
  out += "\n  UserRefs: ";
  if (!l.UserRefs) {
    out += "(absent)";
  } else {
    out += "{";
    for (const auto& [name, ref] : *l.UserRefs) {
      out += "\n    ";
      FormatValue(out, name, true);
      out += ": ";
      FormatValue(out, ref, true);
    }
    // An empty map prints as "{}"; a filled one closes on its own indented line.
    out += l.UserRefs->empty() ? "}" : "\n  }";
  }
  out += "\n  filePath: ";
  FormatValue(out, l.filePath_, true);
  out += "\n  cfg: ";
  if (l.cfg_) {
    out += '&';
    conf::FormatValue(out, *l.cfg_, true);
  } else {
    out += "(nil)";
  }
  out += "\n  log: ";
  // Only whether debug output is on is shown for the logger.
  out += l.log_ ? (l.log_->DebugEnabled() ? "Logger{debug: true}" : "Logger{debug: false}") : "(nil)";
  out += "\n}";
}

}  // namespace tf::exemption
