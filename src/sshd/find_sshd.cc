#include "base/fanout.h"
#include "sshd/proc_table.h"
#include "sshd/reload.h"

namespace tf::sshd {
namespace {

// "\0" is RE2's octal escape for NUL. Without the multi-line flag "^" and
// "$" are the ends of the whole text and "." stops at a newline; "\s" is
// space, tab, newline, carriage return and form feed.
constexpr std::string_view kSshdPtrnText = R"(^(?:sshd:\s+)?/[^\0]*sshd(?:\s+-D)(?:[^\n]+.*)?$)";
static_assert(kSshdPtrnText.size() == 48);

const RE2& compiledPattern() {
  static const RE2 pattern(kSshdPtrnText);
  return pattern;
}

// Builds the pattern during static initialization, before main, so that no
// call pays for it and every task reads an already finished object.
[[maybe_unused]] const RE2& builtBeforeMain = compiledPattern();

}  // namespace

const RE2& sshdPtrn() { return compiledPattern(); }

bool MatchesSshd(std::string_view cmdline) { return RE2::FullMatch(cmdline, sshdPtrn()); }

std::pair<std::vector<Proc>, Error> findSshd(const std::string& procRoot) {
  auto root = ProcRoot::Open(procRoot);
  if (!root) return {{}, root.error()};
  auto pids = root->ListPids();
  if (!pids) return {{}, pids.error()};

  auto [procs, ignored] = FanOut<Proc>(pids->size(), [&](std::size_t i) {
    const int pid = (*pids)[i];
    TaskResult<Proc> out;
    bool matched = false;
    // A process that is gone or unreadable is simply no candidate.
    root->WithCmdline(pid, [&](std::string_view cmdline) { matched = MatchesSshd(cmdline); });
    if (matched && root->RealUid(pid) == uid_t{0}) out.value = Proc{pid};
    return out;
  });
  return {std::move(procs), Error()};
}

}  // namespace tf::sshd
