#pragma once

#include <memory>
#include <string>

#include "base/fanout.h"
#include "base/logger.h"
#include "conf/conf.h"
#include "exemption/exemption_list.h"
#include "exemption/user_directory.h"

namespace tf::exemption {

// The listed-user check for one name of the list file: always delivers a
// record, and an error (logged at Err) when the look-up, the existence test
// of the key file or its reading failed. A user the database lacks is only
// a warning and not valid; a user without a key file stays valid. The key
// file is read with the user's own uid and gid and no supplementary groups,
// as the SSH daemon would read it. Safe to run in several threads at once.
TaskResult<std::shared_ptr<userRef>> checkListedUser(const std::string& name, const conf::TallowfenConf& cfg,
                                                    Logger& log, const UserDirectory& users);

}  // namespace tf::exemption
