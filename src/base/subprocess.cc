/*
 * Runs a program as a child and waits for it. The parent builds argv, a one-entry environment, the
 * null device and close-on-exec pipes, then forks. ChildExec resets signal state, optionally drops
 * to plain root ids, redirects the standard descriptors and execs. Any failure is sent back as an
 * errno on the report pipe. The parent then reads that pipe: end-of-file means exec succeeded,
 * because close-on-exec shut the write end. A full errno means the start failed. After that, one
 * poll loop drains both output pipes, enforces the deadline and the output limit, and the child is
 * reaped at the end.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

#ifndef CLOSE_RANGE_CLOEXEC
// Used when the system headers lack the close_range flag.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tf {
namespace {

struct Pipe {
  Fd read, write;
};

// Close-on-exec keeps these ends out of the program. For the report pipe, that close at exec is
// itself the success signal.
std::expected<Pipe, Error> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ChildExec(const char* path, char* const argv[], char* const envp[], int in, int out, int err,
                            int report) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Handlers inherited from the parent are reset; the calls fail for SIGKILL and SIGSTOP, and
  // those failures are ignored.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int fail = 0;
  if (::geteuid() == 0) {
    // Raw calls: the child has a single thread, and the libc wrappers would
    // try to reach threads that only exist in the parent.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 0, 0, 0) != 0 ||
        ::syscall(SYS_setresuid, 0, 0, 0) != 0)
      fail = errno;
  }
  // dup2 clears close-on-exec on 0 to 2, so these survive exec even though their sources are
  // marked.
  if (!fail && (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)) fail = errno;
  // Descriptors are marked rather than closed, so the report pipe stays open until exec succeeds.
  // When close_range fails, the loop marks up to 65535, skipping report, which is already marked.
  if (!fail && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (!fail && ::chdir("/") != 0) fail = errno;
  if (!fail) {
    ::execve(path, argv, envp);
    fail = errno;
  }
  // The write can only report; the child exits 127 either way.
  ssize_t ignored = ::write(report, &fail, sizeof fail);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Error SpawnResult::AsError() const {
  if (startError) return startError;
  if (timedOut) return Error("timed out and was killed");
  if (overLimit) return Error("output larger than the limit; killed");
  if (exited) return exitCode == 0 ? Error() : Error("exit status " + std::to_string(exitCode));
  // Neither exited nor killed by us: the child ended on a signal.
  return Error("signal: " + std::string(::strsignal(termSignal)));
}

SpawnResult RunProgram(const SpawnSpec& spec) {
  SpawnResult res;
  auto fail = [&](Error e) {
    // The cause's errno is kept, and the message names the program.
    res.startError = Error("start " + spec.path + ": " + e.Message(), e.Errno());
    return res;
  };

  std::vector<std::string> strings;
  strings.reserve(spec.args.size() + 1);
  // argv[0] is the path itself. argv holds pointers into strings, which is not changed afterwards.
  strings.push_back(spec.path);
  strings.insert(strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string env(kChildPath);
  char* envp[] = {env.data(), nullptr};

  auto null = OpenFile("/dev/null", O_RDWR);
  if (!null) return fail(null.error());
  auto report = MakePipe();
  if (!report) return fail(report.error());
  std::expected<Pipe, Error> outPipe, errPipe;
  if (spec.capture) {
    outPipe = MakePipe();
    if (!outPipe) return fail(outPipe.error());
    errPipe = MakePipe();
    if (!errPipe) return fail(errPipe.error());
  }
  // Without capture, the child writes to the null device.
  int childOut = spec.capture ? outPipe->write.Get() : null->Get();
  int childErr = spec.capture ? errPipe->write.Get() : null->Get();

  pid_t pid = ::fork();
  if (pid < 0) return fail(Error::FromErrno("fork", errno));
  if (pid == 0) ChildExec(spec.path.c_str(), argv.data(), envp, null->Get(), childOut, childErr, report->write.Get());

  // Until the parent drops its write ends, the reads below would never see end-of-file.
  report->write.Close();
  if (spec.capture) {
    outPipe->write.Close();
    errPipe->write.Close();
  }
  auto reap = [&](int options) -> bool {
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, options);
      if (r < 0 && errno == EINTR) continue;
      if (r != pid) return false;
      break;
    }
    if (WIFEXITED(status)) {
      res.exited = true;
      res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      res.termSignal = WTERMSIG(status);
    }
    return true;
  };

  int childErrno = 0;
  ssize_t n;
  // Blocks until exec succeeds (end-of-file) or the child reports a failure.
  do n = ::read(report->read.Get(), &childErrno, sizeof childErrno);
  while (n < 0 && errno == EINTR);
  // The 127 exit is the child's own, so exited is cleared and only the exec error remains.
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    reap(0);
    res.exited = false;
    return fail(Error::FromErrno("exec", childErrno));
  }

  using Clock = std::chrono::steady_clock;
  const bool limited = spec.timeout.count() > 0;
  const auto deadline = Clock::now() + spec.timeout;
  // pidfd may be invalid where the call is unsupported. The loop then falls back to a blocking
  // waitpid.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool reaped = false;
  for (;;) {
    pollfd fds[3];
    nfds_t nfds = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1;
    if (spec.capture && outPipe->read.Valid()) {
      outIdx = static_cast<int>(nfds);
      fds[nfds++] = {outPipe->read.Get(), POLLIN, 0};
    }
    if (spec.capture && errPipe->read.Valid()) {
      errIdx = static_cast<int>(nfds);
      fds[nfds++] = {errPipe->read.Get(), POLLIN, 0};
    }
    if (nfds == 0) {
      // Output fully read (or not captured): now wait for the child itself.
      if (!pidfd.Valid() || !limited) {
        reaped = reap(0);
        break;
      }
      pidIdx = static_cast<int>(nfds);
      fds[nfds++] = {pidfd.Get(), POLLIN, 0};
    }
    int wait = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        res.timedOut = true;
        break;
      }
      // Capped at one hour of milliseconds so the value fits poll's int.
      wait = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    }
    int r = ::poll(fds, nfds, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      break;
    }
    // A poll time-out loops back to check the deadline again.
    if (r == 0) continue;
    if (pidIdx >= 0 && fds[pidIdx].revents) {
      reaped = reap(0);
      break;
    }
    // One read per ready event. End-of-file or a hard error closes that end, which drops it from
    // the next poll set. A hang-up also sets revents, and its read returns 0.
    auto drain = [](pollfd& p, Fd& fd, std::string& into) {
      if (!p.revents) return;
      char buf[16384];
      ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    };
    if (outIdx >= 0) drain(fds[outIdx], outPipe->read, res.out);
    if (errIdx >= 0) drain(fds[errIdx], errPipe->read, res.err);
    // Checked after each round, so a stream can pass the limit by up to one buffer. With a limit
    // of 100, a first read of 16384 bytes kills the child.
    if (spec.outputLimit && (res.out.size() > spec.outputLimit || res.err.size() > spec.outputLimit)) {
      ::kill(pid, SIGKILL);
      res.overLimit = true;
      break;
    }
  }
  // After a kill, or a poll failure, this collects the status; a killed child shows SIGKILL in
  // termSignal.
  if (!reaped) reap(0);
  return res;
}

}  // namespace tf
