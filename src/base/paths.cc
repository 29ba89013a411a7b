/*
 * Builds and normalizes path text. CleanPath rewrites a path purely lexically, and JoinPath and
 * ParentDir build on it. CanonizePath expands a leading tilde through the user look-up, prefixes
 * the working directory for relative paths and then cleans. CanonizePathExists adds a stat that
 * follows links.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/users.h"

namespace tf {

// Keeps a stack of elements, then joins them with single slashes, leading with "/" when rooted.
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." pops the previous real element. With nothing to pop, a relative path keeps it
      // ("a/../../b" gives "../b"), while a rooted path drops it ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Only a relative input that cancels out completely ends here, as in "a/.." giving ".".
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view rel) {
  std::string joined(dir);
  joined += '/';
  joined += rel;
  return CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The kept slash makes "/x" clean to "/" rather than to empty.
  return CleanPath(path.substr(0, slash + 1));
}

Error CanonizePath(std::string& path) {
  if (path.empty()) return Error("empty path");
  // Only the first element counts, so "/a/~/b" is left alone.
  if (path.front() == '~') {
    std::size_t slash = path.find('/');
    // The name sits between '~' and the first slash. Both "~" and "~/k" give an empty name and so
    // look up the real uid.
    std::string_view name = std::string_view(path).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    UserLookup found = name.empty() ? LookupUserId(::getuid()) : LookupUserName(name);
    if (!found) return found.error();
    // A look-up error and "no such user" are told apart. In both cases path has not been assigned
    // yet, so it stays unchanged.
    if (!*found) return name.empty() ? UnknownUserIdError(::getuid()) : UnknownUserError(name);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    path = (*found)->HomeDir + rest;
  }
  if (path.empty() || path.front() != '/') {
    std::vector<char> buf(4096);
    // Starts at 4096 bytes and doubles on ERANGE. Past 1 MiB, or on any other error, the path is
    // cleared and the error returned.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() > (1u << 20)) {
        int err = errno;
        path.clear();
        return Error::FromErrno("getwd", err);
      }
      buf.resize(buf.size() * 2);
    }
    path = std::string(buf.data()) + "/" + path;
  }
  path = CleanPath(path);
  return {};
}

std::pair<bool, Error> CanonizePathExists(std::string& path) {
  struct stat st {};
  return CanonizePathExists(path, &st);
}

std::pair<bool, Error> CanonizePathExists(std::string& path, struct stat* st) {
  if (Error e = CanonizePath(path)) return {false, e};
  if (::stat(path.c_str(), st) == 0) return {true, {}};
  // Only ENOENT means "missing". ENOTDIR, for example, comes back as an error.
  if (errno == ENOENT) return {false, {}};
  return {false, Error::FromErrno("stat " + path, errno)};
}

}  // namespace tf
