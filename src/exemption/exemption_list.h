#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/users.h"
#include "conf/conf.h"
#include "exemption/key_file_stamp.h"

namespace tf::exemption {

// Returned by Read when the list has no file path:
// "no exemption file is provided/defined".
extern const Error ErrEmptyExemptFile;

// The largest key file, keys-command output or list file that is read; more
// is a read failure.
inline constexpr std::size_t kMaxReadSize = std::size_t{16} << 20;

// The outcome of the key eligibility check for one user. Made by the check,
// then shared and never changed.
struct userRef {
  std::string uname;
  // The user qualifies: at least one key of an allowed type.
  bool valid = false;
  // Key text was obtained (key file read or keys command run); only the
  // invoking-user check sets it.
  bool hasAuthKeys = false;
  // The authorized-keys file exists (false when the test failed).
  bool hasAuthKeyFile = false;
  // The absolute, canonical authorized-keys path of the user.
  std::string authKeyFile;
};

// The exemption list: the names of the users whose own keys are acceptable,
// kept in a plain-text file, with one check result per name.
class ExemptionList {
 public:
  // The listed names; unset until a Read of an existing file or an AddUser.
  std::optional<std::vector<std::string>> Users;
  // The check result per name; unset like Users.
  std::optional<std::map<std::string, std::shared_ptr<userRef>>> UserRefs;

  // How long Write waits for another process to release the list file's
  // lock before it gives up.
  std::chrono::milliseconds LockWaitLimit{std::chrono::seconds(30)};
  // How long the keys command may run before it is killed.
  std::chrono::milliseconds KeysCmdTimeout{std::chrono::seconds(60)};
  // Read enumerates the whole user database once, instead of looking up
  // each name, when the file lists at least this many names.
  std::size_t SnapshotThreshold = 64;
  // Test seam: replaces write(2) for the temporary file of Write.
  std::function<ssize_t(int fd, const void* buf, std::size_t n)> WriteCall;

  // Loads the file and re-validates every name in parallel. A missing file
  // is no error and leaves Users and UserRefs as they were; otherwise both
  // are replaced, also when single names fail, whose errors come back as
  // one ErrorList. An empty path gives ErrEmptyExemptFile.
  Error Read();

  // Judges the invoking user u (key file, else the keys command) and adds
  // the name to Users, valid or not, with its record in UserRefs. Reads the
  // file first when Users or UserRefs is unset. The record is returned
  // also together with an error, and then no name is added.
  std::pair<std::shared_ptr<userRef>, Error> AddUser(const UserRecord* u);

  // Leaves Users sorted, trimmed, without duplicates and holding only names
  // whose record is valid. UserRefs is not changed.
  Error Clean();

  // Cleans the list and replaces the file with it under an exclusive lock
  // on the file. Names another run added or removed since this list last
  // read the file are kept or stay removed; the invoking user's verdict
  // always wins for that user. The file is replaced whole by a rename, so a
  // failure leaves the old content. Gives up after LockWaitLimit when
  // another process holds the lock.
  Error Write();

  // The canonical path of the list file.
  const std::string& FilePath() const { return filePath_; }

 private:
  friend std::pair<std::unique_ptr<ExemptionList>, Error> NewExemptionList(
      std::shared_ptr<conf::TallowfenConf> cfg, std::shared_ptr<Logger> log);
  friend void FormatValue(std::string& out, const ExemptionList& l, bool detailed);

  ExemptionList(std::shared_ptr<conf::TallowfenConf> cfg, std::shared_ptr<Logger> log);

  // Runs the keys command for user and returns its standard output (empty
  // after a failure that discards it); every failure is only a warning.
  std::optional<std::string> runKeysCmd(const std::string& user);

  std::string filePath_;
  std::shared_ptr<conf::TallowfenConf> cfg_;
  std::shared_ptr<Logger> log_;
  // The names the file held at the last Read that looked at it.
  std::optional<std::vector<std::string>> base_;
  // The names added by AddUser in this run.
  std::vector<std::string> added_;
  // The key files the last Read read, with their verdicts.
  KeyFileStamps stamps_;
};

// Makes the list for cfg (cfg is shared and the keys-command path in it may
// be canonicalized later), canonicalizes the file path and reads the file.
// The list is returned also together with an error. A null log discards.
std::pair<std::unique_ptr<ExemptionList>, Error> NewExemptionList(std::shared_ptr<conf::TallowfenConf> cfg,
                                                                  std::shared_ptr<Logger> log);

// "%v": the fields in order; "%#v": with the type and field names.
void FormatValue(std::string& out, const userRef& r, bool detailed);

// "%v": the names; "%#v": a multi-line dump of every field, with every
// user's check result.
void FormatValue(std::string& out, const ExemptionList& l, bool detailed);

}  // namespace tf::exemption
