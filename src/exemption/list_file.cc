/*
 * Opens, creates and exclusively locks the exemption list file for a writer, and parses list text
 * into names with their key sources. lockListFile opens or creates the path, requires a regular
 * file, polls flock until a deadline, and then starts over if the path no longer names the locked
 * inode. parseListFile works on the content alone.
 */
#include "exemption/list_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/strings.h"
#include "conf/strip_lines.h"

namespace tf::exemption {
namespace {

using Clock = std::chrono::steady_clock;

// This is the poll step between flock tries, and the last sleep is cut to what is left. With a 50
// ms limit, tries come at about 0, 20, 40 and 50 ms.
constexpr auto kLockPoll = std::chrono::milliseconds(20);

std::expected<Fd, Error> openOrCreate(const std::string& path, bool& created) {
  for (;;) {
    created = false;
    // O_NONBLOCK keeps this open from waiting on a FIFO at path, which the S_ISREG check then
    // rejects. Only ENOENT goes on to the create.
    auto fd = OpenFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd || fd.error().Errno() != ENOENT) return fd;
    fd = OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    // Another run created it between the two opens: open that one.
    if (!fd && fd.error().Errno() == EEXIST) continue;
    created = fd.has_value();
    return fd;
  }
}

}  // namespace

std::expected<LockedListFile, Error> lockListFile(const std::string& path, std::chrono::milliseconds waitLimit,
                                                  Logger& log) {
  // The deadline is fixed once, so reopening after a replaced file uses up the same wait budget.
  const auto deadline = Clock::now() + waitLimit;
  for (;;) {
    // Each pass builds a fresh LockedListFile. Because lock is declared after fd, a discarded one
    // releases its flock before its descriptor closes.
    LockedListFile f;
    log.Debug("ExemptionList.Write: Opening file handler for '%v'.", path);
    auto fd = openOrCreate(path, f.created);
    Error err;
    if (!fd) {
      err = fd.error();
    } else if (::fstat(fd->Get(), &f.st) != 0) {
      err = Error::FromErrno("stat " + path, errno);
    } else if (!S_ISREG(f.st.st_mode)) {
      err = Error("open " + path + ": not a regular file", EINVAL);
    }
    if (err) {
      log.Err("ExemptionList.Write: Received error when opening file handler for '%v': %v", path, err);
      return std::unexpected(err);
    }
    f.fd = std::move(*fd);
    const int n = f.fd.Get();
    log.Debug("ExemptionList.Write: Opened FD %v for file '%v'.", n, path);
    log.Debug("ExemptionList.Write: Opening exclusive file lock for file '%v' FD %v.", path, n);
    for (;;) {
      if (::flock(n, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        err = Error::FromErrno("flock " + path, errno);
        break;
      }
      auto now = Clock::now();
      if (now >= deadline) {
        err = Error("flock " + path + ": another process holds its lock; gave up after " +
                        std::to_string(waitLimit.count()) + " ms",
                    EWOULDBLOCK);
        break;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kLockPoll, deadline - now));
    }
    if (err) {
      log.Err("ExemptionList.Write: Received error when opening exclusive file lock for file '%v' on FD %v: %v", path,
              n, err);
      return std::unexpected(err);
    }
    f.lock = FlockGuard(n);
    struct stat now {};
    // If the path vanished, now stays zeroed, its ids differ from the open file's, and the next
    // pass creates the file again.
    if (::lstat(path.c_str(), &now) != 0 && errno != ENOENT) {
      err = Error::FromErrno("stat " + path, errno);
      log.Err("ExemptionList.Write: Received error when opening exclusive file lock for file '%v' on FD %v: %v", path,
              n, err);
      return std::unexpected(err);
    }
    if (now.st_ino != f.st.st_ino || now.st_dev != f.st.st_dev) {
      log.Debug("ExemptionList.Write: File '%v' was replaced while waiting for its lock on FD %v; opening it again.",
                path, n);
      continue;
    }
    log.Debug("ExemptionList.Write: Exclusive file lock granted for file '%v' on FD %v.", path, n);
    return f;
  }
}

std::map<std::string, std::string> parseListFile(std::string_view content) {
  std::map<std::string, std::string> out;
  for (std::string& name : conf::StringStripLines(content)) out.emplace(std::move(name), std::string(kUnknownSource));
  std::string_view source;
  bool haveSource = false;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = TrimSpace(content.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    // A comment line becomes the pending source. A later comment replaces it, and blank lines keep
    // it.
    if (line.front() == '#') {
      source = TrimSpace(line.substr(1));
      haveSource = true;
      continue;
    }
    auto it = out.find(std::string(line));
    // Only the first record of a name sets its source. Any name line, found or not, clears the
    // pending source, so in "# a\nx\ny" the name y keeps the unknown source.
    if (it != out.end() && haveSource && it->second == kUnknownSource) it->second = source;
    haveSource = false;
  }
  return out;
}

}  // namespace tf::exemption
