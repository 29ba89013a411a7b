#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/logger.h"
#include "base/users.h"
#include "conf/conf.h"

namespace tf::cli {

// Resolves the configured authorized-keys path for user u in place: a path
// that begins with neither "/" nor "~" (the empty one included) is taken
// under the home directory, then the path is canonicalized. Returns
// whether the file exists, and an error when the path cannot be
// canonicalized.
std::pair<bool, Error> ResolveAuthKeysFile(std::string& authKeysFile, const UserRecord& u);

// The management run for the invoking user u: reads the exemption list
// twice, adds u, brings u's sshd drop-in in line with u's verdict and
// rewrites the list. Returns 0; every failure is logged and ends the
// process through the fatal-error convention.
int ManagementRun(const UserRecord& u, const std::shared_ptr<conf::TallowfenConf>& cfg,
                  const std::shared_ptr<Logger>& log, bool debug);

}  // namespace tf::cli
