#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace tf::exemption {

// The key-type test: true when the first field of some normalized line of
// keyText, less one leading "ssh-", equals one of allowed byte for byte. A
// line that starts with an options field is judged by that field, so it
// never matches. Logs with the listed-user messages when listedUser is set,
// else with the invoking user's.
bool hasAllowedKeyType(std::string_view keyText, const std::vector<std::string>& allowed, Logger& log,
                       std::optional<std::string_view> listedUser);

}  // namespace tf::exemption
