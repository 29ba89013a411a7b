#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <unordered_map>

namespace tf::exemption {

// A key file the listed-user check read, and its verdict: enough to know the
// same, unchanged file again (same inode, size, modification and change
// times, and the same owner ids it was read with).
struct KeyFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  uid_t uid = 0;
  gid_t gid = 0;
  bool valid = false;
};

// The stamps of one read of the list, by user name.
using KeyFileStamps = std::unordered_map<std::string, KeyFileStamp>;

}  // namespace tf::exemption
