/*
 * Reads a proc-style directory. ProcRoot keeps the directory open, and ListPids turns its entry
 * names into sorted pids through ParsePidName. readFile opens <pid>/<name> relative to that
 * directory and reads it whole, first into the caller's buffer and then into a growing string once
 * that fills. RealUid takes the first number of the status file's Uid line, and JoinCmdline
 * rewrites NUL-separated command-line bytes in place into one space-joined view.
 */
#include "sshd/proc_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tf::sshd {
namespace {

// Far above any real command line or status file; only a broken proc root
// (a fake one in a test, say) can hold more, and it is then unreadable.
constexpr std::size_t kMaxProcFile = 16 << 20;

}  // namespace

std::optional<int> ParsePidName(std::string_view name) {
  // At most ten digits and no leading zero, so "0" and "007" are refused and each pid has exactly
  // one name.
  if (name.empty() || name.size() > 10 || name[0] == '0') return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int pid = 0;
  // from_chars reports values above INT_MAX, such as "2147483648", as out of range.
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

std::string_view JoinCmdline(std::span<char> data) {
  std::size_t out = 0;
  bool gap = false;
  for (char c : data) {
    if (c == '\0') {
      // A gap is remembered only after output exists, so leading NULs vanish, and a trailing gap
      // is never written because no byte follows.
      gap = out > 0;
      continue;
    }
    if (gap) {
      // out never passes the read position, so writing into data cannot overwrite bytes not yet
      // read; the returned view aliases data.
      data[out++] = ' ';
      gap = false;
    }
    data[out++] = c;
  }
  return std::string_view(data.data(), out);
}

void ProcRoot::Closer::operator()(DIR* d) const { ::closedir(d); }

std::expected<ProcRoot, Error> ProcRoot::Open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::unexpected(Error::FromErrno("list processes: open " + path, errno));
  return ProcRoot(path, dir);
}

std::expected<std::vector<int>, Error> ProcRoot::ListPids() const {
  std::vector<int> pids;
  for (;;) {
    // Clearing errno is the only way to tell the end of the directory from a failed readdir.
    errno = 0;
    const dirent* ent = ::readdir(dir_.get());
    if (!ent) {
      if (errno != 0) return std::unexpected(Error::FromErrno("list processes: read " + path_, errno));
      break;
    }
    if (auto pid = ParsePidName(ent->d_name)) pids.push_back(*pid);
  }
  // Sorting makes the list independent of the directory's entry order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::span<char>> ProcRoot::readFile(int pid, const char* name, std::span<char> buf,
                                                  std::string& spill) const {
  char rel[64];
  auto [p, ec] = std::to_chars(rel, rel + 16, pid);
  if (ec != std::errc()) return std::nullopt;
  *p++ = '/';
  std::size_t nameLen = std::strlen(name);
  // Refuses a name that would not fit in rel together with its terminating NUL.
  if (nameLen >= sizeof rel - static_cast<std::size_t>(p - rel)) return std::nullopt;
  std::memcpy(p, name, nameLen + 1);

  // Non-blocking, so that a FIFO in a broken root is refused, not waited on.
  int fd;
  // Opening relative to the held directory descriptor avoids rejoining path_; EINTR is retried.
  do fd = ::openat(::dirfd(dir_.get()), rel, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  // /proc hands out a command line a page at a time: read until the end.
  std::size_t len = 0;
  bool spilled = false;
  for (;;) {
    // room is the unused tail of whichever buffer currently holds the data.
    std::span<char> room = spilled ? std::span<char>(spill).subspan(len) : buf.subspan(len);
    if (room.empty()) {
      // Gives up once kMaxProcFile (16 MiB) is reached.
      if (len >= kMaxProcFile) return std::nullopt;
      if (!spilled) {
        // On the first overflow the bytes read so far move from buf into spill.
        spill.assign(buf.data(), len);
        spilled = true;
      }
      // Doubles, at least to 4096: a full 4096-byte buf grows spill to 8192, then 16384.
      spill.resize(std::max<std::size_t>(2 * len, 4096));
      continue;
    }
    ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Only end of file stops the loop; a short read just continues.
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  // The span points into buf or spill, so both must outlive its use.
  return spilled ? std::span<char>(spill).first(len) : buf.first(len);
}

std::optional<uid_t> ProcRoot::RealUid(int pid) const {
  char buf[4096];
  std::string spill;
  auto text = readFile(pid, "status", std::span<char>(buf), spill);
  if (!text) return std::nullopt;
  std::string_view status(text->data(), text->size());
  // The first "Uid:" line decides. For "Uid:\t1000\t0\t0\t0" from_chars stops at the tab and
  // yields the real uid, 1000.
  for (std::size_t at = 0; at < status.size();) {
    std::size_t eol = status.find('\n', at);
    std::string_view line = status.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (line.starts_with("Uid:")) {
      line.remove_prefix(4);
      std::size_t digits = line.find_first_not_of(" \t");
      if (digits == std::string_view::npos) return std::nullopt;
      line.remove_prefix(digits);
      uid_t uid = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
      if (ec != std::errc() || end == line.data()) return std::nullopt;
      return uid;
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  // No Uid line means no uid, which callers never take for 0.
  return std::nullopt;
}

}  // namespace tf::sshd
