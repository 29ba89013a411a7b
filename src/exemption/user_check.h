#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <string>

#include "base/fanout.h"
#include "base/logger.h"
#include "conf/conf.h"
#include "exemption/exemption_list.h"
#include "exemption/user_directory.h"

namespace tf::exemption {


// One listed user's record, with the stamp of the key file when it was read.
struct ListedUser {
  std::shared_ptr<userRef> ref;
  std::optional<KeyFileStamp> stamp;
};

// The listed-user check for one name of the list file: always delivers a
// record, and an error (logged at Err) when the look-up, the existence test
// of the key file or its reading failed. A user the database lacks is only
// a warning and not valid; a user without a key file stays valid. The key
// file is read with the user's own uid and gid and no supplementary groups,
// as the SSH daemon would read it. When known holds a stamp of the same,
// unchanged file from an earlier read of this run, its verdict is taken
// instead of reading the file again (only with debug off, where the two
// give the same log). Safe to run in several threads at once.
TaskResult<ListedUser> checkListedUser(const std::string& name, const conf::TallowfenConf& cfg, Logger& log,
                                       const UserDirectory& users, const KeyFileStamps* known = nullptr);

}  // namespace tf::exemption
