#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/users.h"
#include "conf/path_template.h"

namespace tf::conf {

// The fixed location of the configuration file.
inline constexpr std::string_view kConfPath = "/etc/quillmere/tallowfen.conf";

// The key type accepted when the configuration file names none.
inline constexpr std::string_view defKeyType = "ssh-ed25519";

// Returned by ParseTallowfen after it wrote a default configuration file.
extern const Error ErrNoConf;

// Returned by UpdateSshd when it is given no user: "unable to find user object".
extern const Error ErrNoMeObj;

// The settings of one run. The first five fields are the file's keys, in the
// order a new file lists them.
struct TallowfenConf {
  // Path of a user's authorized-keys file; relative means under the home.
  std::string AuthKeyFile;
  // Template of the per-user sshd drop-in path.
  std::string SshdCfg;
  // Keys command for users without an authorized-keys file; nullopt = none.
  // Present but empty still counts as set.
  std::optional<std::string> KeysCmd;
  // Path of the exemption list file; canonical after loading.
  std::string ExemptUserFile;
  // Accepted key types without their "ssh-" prefix; nullopt only before
  // loading completes (loading fills in "ed25519" when the file has none).
  std::optional<std::vector<std::string>> ValidKeyTypes;

  // Where UpdateSshd logs; never null after ParseTallowfen.
  std::shared_ptr<Logger> log;
  // SshdCfg compiled; empty when the file was not loaded or did not compile.
  std::optional<PathTemplate> cfgTpl;
  // Reloads the running sshd daemons; empty means tf::sshd::ReloadSsh. A seam
  // for tests.
  std::function<std::pair<int, Error>()> reload;

  // Makes the drop-in of user u exist when enabled and not exist otherwise,
  // and reloads sshd when it created or removed the file. Returns whether
  // the file changed, and an error (logged at Err) on failure; after a
  // failed reload that is (true, error). Only existence is checked: an
  // existing file's content is never read or rewritten. A symbolic link at
  // the drop-in path is not followed when creating it.
  std::pair<bool, Error> UpdateSshd(bool enabled, const UserRecord* u) const;
};

// The built-in defaults; never changes.
const TallowfenConf& DefaultTallowfenConf();

// Loads the configuration file at path (tests only; the program always uses
// kConfPath) over the defaults, with the first of loggers as log (a null
// logger when none). When the file does not exist it is created with the
// defaults (mode 0644) and ErrNoConf is returned. The record is returned on
// every path; it is complete only when the error is empty. Logs nothing.
std::pair<std::shared_ptr<TallowfenConf>, Error> ParseTallowfen(
    std::vector<std::shared_ptr<Logger>> loggers = {},
    const std::string& path = std::string(kConfPath));

// "%v": the five settings; "%#v": every field, telling absent from empty.
void FormatValue(std::string& out, const TallowfenConf& c, bool detailed);

}  // namespace tf::conf
