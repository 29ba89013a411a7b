#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tf::sshd {

// The process id an entry name of a proc root stands for: only the id's own
// decimal form, 1 to 2147483647 ("12", not "012", "+12" or "-12"). Zero and
// negative ids are refused because kill() would take them for process groups.
std::optional<int> ParsePidName(std::string_view name);

// Turns the bytes of a cmdline file into the command line in place: split at
// NUL, empty pieces dropped, joined by single spaces. Returns the result,
// which starts at data and is never longer than the input.
std::string_view JoinCmdline(std::span<char> data);

// True when a joined command line is the whole-text match of sshdPtrn().
bool MatchesSshd(std::string_view cmdline);

// An open proc root: its process ids, and the files of each process, opened
// relative to the root's descriptor so that no path is built per process.
class ProcRoot {
 public:
  // Opens the directory; the error names the path and the system's reason.
  static std::expected<ProcRoot, Error> Open(const std::string& path);

  // The ids of every entry whose name ParsePidName accepts, ascending. An
  // error only when the directory cannot be read.
  std::expected<std::vector<int>, Error> ListPids() const;

  // Calls use(commandLine) with the process's joined command line (see
  // JoinCmdline) and returns true; returns false without calling use when
  // the cmdline file cannot be read. Command lines up to 4 KiB need no heap.
  template <class Use>
  bool WithCmdline(int pid, Use&& use) const {
    char buf[4096];
    std::string spill;
    auto text = readFile(pid, "cmdline", std::span<char>(buf), spill);
    if (!text) return false;
    use(JoinCmdline(*text));
    return true;
  }

  // The first number of the "Uid:" line of the process's status file, its
  // real uid; nothing when the file cannot be read or has no such number.
  std::optional<uid_t> RealUid(int pid) const;

 private:
  struct Closer {
    void operator()(DIR* d) const;
  };
  ProcRoot(std::string path, DIR* dir) : path_(std::move(path)), dir_(dir) {}

  // Reads the whole file "<pid>/<name>" into buf, moving to spill when it
  // does not fit; the bytes read, or nothing when the file is unreadable.
  std::optional<std::span<char>> readFile(int pid, const char* name, std::span<char> buf,
                                          std::string& spill) const;

  std::string path_;
  std::unique_ptr<DIR, Closer> dir_;
};

}  // namespace tf::sshd
