#pragma once

#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"

namespace tf::sshd {

// The pattern a daemon's command line (arguments joined by single spaces)
// must match as a whole: an optional "sshd:" and whitespace, then a "/",
// and somewhere after it "sshd" directly followed by whitespace and "-D",
// with no newline after that "-D". Built before main runs; never changed.
const RE2& sshdPtrn();

// One running process, known only by its id; everything else is read from
// the proc root when needed.
struct Proc {
  int pid;
};

// Lists the processes under procRoot that look like sshd daemons: a command
// line matching sshdPtrn() and real uid 0. Processes that vanish or cannot
// be read on the way are skipped silently; the error is set (and the list
// empty) only when procRoot itself cannot be listed.
std::pair<std::vector<Proc>, Error> findSshd(const std::string& procRoot = "/proc");

// Finds the sshd daemons under procRoot, runs each one's own executable with
// "-t", and sends SIGHUP to those whose test exits 0. Returns the number of
// daemons signalled and, when any daemon failed (other than a test exit
// status of 1 or 255, or a daemon that is already gone), the failures joined
// by newlines; the count is valid in both cases. A failure to list procRoot
// gives (0, that error) and touches no daemon. Writes no log messages.
std::pair<int, Error> ReloadSshAt(const std::string& procRoot);

// ReloadSshAt for the host's /proc.
std::pair<int, Error> ReloadSsh();

}  // namespace tf::sshd
