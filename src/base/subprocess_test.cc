/*
 * Runs shell scripts through RunProgram with output capture on and checks how each outcome comes
 * back in a SpawnResult: exit codes, signals, start failures, time limits and output limits.
 * Further tests check that both output streams are read in full and kept apart. They also check
 * what the child receives from the test process: its environment, open descriptors, working
 * directory and standard input.
 */
#include "base/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace tf {
namespace {

// Every test that needs no time or output limit relies on these zero defaults, which are passed to
// the spec unchanged.
SpawnResult Sh(const std::string& script, std::chrono::milliseconds timeout = {}, std::size_t limit = 0) {
  SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", script};
  spec.capture = true;
  spec.timeout = timeout;
  spec.outputLimit = limit;
  return RunProgram(spec);
}

TEST(Subprocess, OutcomesAreReported) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
    const char* error;
  } cases[] = {
      {"exit 0", true, 0, 0, ""},
      {"exit 1", true, 1, 0, "exit status 1"},
      {"exit 255", true, 255, 0, "exit status 255"},
      {"kill -9 $$", false, -1, SIGKILL, "signal: Killed"},
  };
  // Each case checks the four outcome fields together with AsError's message. A clean exit gives
  // an empty message, and a nonzero exit names its status. A shell that kills itself with SIGKILL
  // reports exited false, exit code -1 and the signal's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    SpawnResult r = Sh(c.script);
    EXPECT_FALSE(r.startError);
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.termSignal, c.signal);
    EXPECT_EQ(r.AsError().Message(), c.error);
  }
}

TEST(Subprocess, StartFailureNamesTheProgram) {
  SpawnSpec spec;
  spec.path = "/nonexistent/tf-prog";
  SpawnResult r = RunProgram(spec);
  // A missing executable must show up as startError, not as an exit outcome, and its message must
  // contain the path that failed.
  ASSERT_TRUE(r.startError);
  EXPECT_NE(r.startError.Message().find("/nonexistent/tf-prog"), std::string::npos);
  EXPECT_FALSE(r.Success());
}

TEST(Subprocess, BothStreamsCapturedInFullWithoutDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved.
  SpawnResult r = Sh("i=0; while [ $i -lt 3000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; exit 3");
  // Each stream gets 3000 lines, far more than a pipe holds, so a runner that read one stream to
  // its end before the other would block both processes. Seeing exit code 3 proves the script ran
  // to completion.
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out.substr(0, 10), "out0\nout1\n");
  EXPECT_NE(r.out.find("out2999\n"), std::string::npos);
  EXPECT_NE(r.err.find("err2999\n"), std::string::npos);
  // No "err" text in out shows that standard error is never merged into standard output.
  EXPECT_EQ(r.out.find("err"), std::string::npos);
}

TEST(Subprocess, ChildGetsNothingOfOurs) {
  ::setenv("TF_LEAK_CHECK", "secret", 1);
  int leaked = ::dup(1);  // without close-on-exec
  // The script prints its environment, its open descriptors and its working directory, then tries
  // to read a line. A read status of 1 means standard input was at end of file.
  SpawnResult r = Sh("env; echo fds: $(ls /proc/self/fd | tr '\\n' ' '); pwd; read x; echo read=$?");
  ::close(leaked);
  ::unsetenv("TF_LEAK_CHECK");
  // The variable set just above must not reach the child, and PATH must be the fixed value rather
  // than the test process's own.
  EXPECT_EQ(r.out.find("TF_LEAK_CHECK"), std::string::npos);
  EXPECT_NE(r.out.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
  // 0-2 and the descriptor ls opens for the listing; nothing inherited.
  EXPECT_NE(r.out.find("fds: 0 1 2 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n/\n"), std::string::npos) << "working directory is /";
  EXPECT_NE(r.out.find("read=1"), std::string::npos) << "standard input is the null device";
}

TEST(Subprocess, TimeLimitKillsTheChild) {
  // exec replaces the shell with sleep, so the process that is killed is the one holding the
  // pipes. Output written before the 200 ms limit must still be kept.
  SpawnResult r = Sh("echo started; exec sleep 30", std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.AsError().Message(), "timed out and was killed");
}

TEST(Subprocess, OutputLimitKillsTheChild) {
  // yes writes without end, so only the limit of 1 << 20 bytes can stop it.
  SpawnResult r = Sh("exec yes", {}, 1 << 20);
  EXPECT_TRUE(r.overLimit);
  EXPECT_FALSE(r.Success());
}

}  // namespace
}  // namespace tf
