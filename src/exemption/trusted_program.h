#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace tf::exemption {

// The keys command runs as root, so only root may be able to change what
// runs: resolves every symbolic link of path and checks that the result is a
// regular file and that it and every directory above it are owned by root
// (or by the effective user, which is root when installed) and writable by
// nobody else. A root-owned directory with the sticky bit, such as /tmp,
// passes: others cannot rename or remove what they do not own there.
// Returns the resolved path to run, or why it cannot be trusted.
std::expected<std::string, Error> TrustedProgram(const std::string& path);

}  // namespace tf::exemption
