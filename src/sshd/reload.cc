#include "sshd/reload.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fanout.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace tf::sshd {
namespace {

// The target of a process's exe link exactly as the kernel reports it, with
// " (deleted)" kept when the executable is gone.
std::pair<std::string, Error> readExeLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return {{}, Error::FromErrno("read exe link " + path, errno)};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return {std::move(target), Error()};
    }
    target.resize(2 * target.size());  // possibly truncated: read again
  }
}

// What "<exe> -t" made of one daemon: whether it was signalled, and the
// failure to record, if any.
TaskResult<bool> reloadOne(const std::string& procRoot, int pid) {
  TaskResult<bool> out{false, Error()};
  auto [exe, linkErr] = readExeLink(procRoot + "/" + std::to_string(pid) + "/exe");
  if (linkErr) {
    // ENOENT: the daemon ended after discovery; there is nothing to reload.
    if (linkErr.Errno() != ENOENT) out.error = linkErr;
    return out;
  }
  if (TrimSpace(exe).empty()) return out;

  SpawnSpec spec;
  spec.path = exe;
  spec.args = {"-t"};
  SpawnResult test = RunProgram(spec);
  if (test.startError) {
    out.error = test.startError;
    return out;
  }
  if (!test.exited) {
    if (test.termSignal != 0) {
      const char* what = ::sigdescr_np(test.termSignal);
      out.error = Error("test " + exe + " -t: killed by signal " + std::to_string(test.termSignal) + " (" +
                        (what ? what : "unknown signal") + ")");
    } else {
      out.error = Error("test " + exe + " -t: ended without an exit status");
    }
    return out;
  }
  switch (test.exitCode) {
    case 0:
      if (::kill(pid, SIGHUP) != 0) {
        out.error = Error::FromErrno("send SIGHUP to sshd process " + std::to_string(pid), errno);
      } else {
        out.value = true;
      }
      return out;
    case 1:
    case 255:
      // The daemon's own verdict on a configuration it refuses: not ours
      // to report, and it keeps running on the old one.
      return out;
    default:
      out.error = Error("exit status " + std::to_string(test.exitCode));
      return out;
  }
}

}  // namespace

std::pair<int, Error> ReloadSshAt(const std::string& procRoot) {
  auto [procs, err] = findSshd(procRoot);
  if (err) return {0, err};
  auto [signalled, failures] =
      FanOut<bool>(procs.size(), [&](std::size_t i) { return reloadOne(procRoot, procs[i].pid); });
  int count = 0;
  for (bool ok : signalled) count += ok ? 1 : 0;
  return {count, failures.AsError()};
}

std::pair<int, Error> ReloadSsh() { return ReloadSshAt("/proc"); }

}  // namespace tf::sshd
