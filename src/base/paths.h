#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tf {

// Lexical clean: repeated slashes collapse, "." elements go, ".." removes the
// element before it (at the root it stays at the root), no trailing slash
// except for "/" itself. A relative path stays relative ("" becomes ".").
std::string CleanPath(std::string_view path);

// dir and rel joined by "/" and cleaned lexically.
std::string JoinPath(std::string_view dir, std::string_view rel);

// The path less its last element ("/" for "/x", "." for "x").
std::string ParentDir(std::string_view path);

// Rewrites path in place into its canonical absolute form: "~" and "~name"
// in the first element become that user's home directory ("~" alone is the
// user of the real uid), a relative path is taken against the working
// directory, and the result is cleaned lexically. Links are never resolved
// and the file need not exist. An empty path fails with "empty path"; a
// failed look-up leaves the path unchanged.
Error CanonizePath(std::string& path);

// CanonizePath, then stat() following links: (true, none) when found,
// (false, none) for ENOENT (a dangling link included), (false, error) for any
// other failure. The path stays canonicalized whatever the outcome.
std::pair<bool, Error> CanonizePathExists(std::string& path);

// The same, also giving the file's status in *st when it exists.
std::pair<bool, Error> CanonizePathExists(std::string& path, struct stat* st);

}  // namespace tf
