#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tf {

// The fixed search path a child gets; nothing else of our environment passes.
inline constexpr std::string_view kChildPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct SpawnSpec {
  std::string path;               // executed exactly as given, no search
  std::vector<std::string> args;  // the arguments after the program name
  bool capture = false;           // capture standard output and error; else the null device
  std::chrono::milliseconds timeout{0};  // 0: wait as long as it takes
  std::size_t outputLimit = 0;  // with capture: more output than this (per stream) kills the child; 0: no limit
};

struct SpawnResult {
  Error startError;     // set when the program could not be started
  bool exited = false;  // ended normally, with exitCode
  int exitCode = -1;
  int termSignal = 0;   // the signal that ended it, when not exited
  bool timedOut = false;  // killed because the time limit ran out
  bool overLimit = false;  // killed because it wrote more than outputLimit
  std::string out;
  std::string err;

  bool Success() const { return !startError && exited && exitCode == 0; }
  // No error for success; otherwise the start error, "exit status N",
  // the ending signal or the time-out, naming the program.
  Error AsError() const;
};

// Runs a program and waits for it. The child gets the null device on
// standard input (and on output and error unless captured), no other
// inherited descriptor, default signal handling and an empty signal mask,
// the working directory "/", an environment holding only kChildPath, and -
// when we run with effective uid 0 - uid and gid 0 as real, effective and
// saved ids, so that nothing of the caller's reaches a privileged child.
// Both output pipes are drained together, so a chatty standard error
// cannot stall it. On time-out the child is killed with SIGKILL.
SpawnResult RunProgram(const SpawnSpec& spec);

}  // namespace tf
