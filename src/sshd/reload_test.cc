/*
 * Tests ReloadSshAt against a FakeProcRoot whose entries hold cmdline and status files and an exe
 * link that points at small shell scripts, with Sleeper children standing in as daemons. Each case
 * checks the returned count, the exact error text, and the signal that finally ended each child.
 * SIGHUP means the daemon was hung up on; SIGKILL means only Stop reached it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sshd/reload.h"
#include "sshd/test_support.h"

namespace tf::sshd {
namespace {

using testing::FakeProcRoot;
using testing::Fill;
using testing::ScratchDir;
using testing::Sleeper;

// Stand-ins for a daemon's executable, each judging its configuration in a
// fixed way. "pass" passes only when called with exactly the argument -t.
class TestPrograms {
 public:
  TestPrograms() {
    // Any other argument list makes "pass" exit 9. A wrong invocation would then show up as "exit
    // status 9" rather than pass quietly.
    Add("pass", "[ \"$#\" = 1 ] && [ \"$1\" = -t ] && exit 0\nexit 9\n");
    // Codes 1 and 255 are the statuses ReloadSshAt keeps silent; 2, 3 and 254 must each be
    // reported.
    for (int code : {1, 2, 3, 254, 255}) Add("exit" + std::to_string(code), "exit " + std::to_string(code) + "\n");
    // Ends by signal 9 instead of exiting, so the spawn reports no exit status.
    Add("killself", "kill -9 $$\n");
    // Mode 0644 leaves the script without execute permission, so exec fails with EACCES.
    Add("noexec", "exit 0\n", 0644);
  }
  bool Ok() const { return dir_.Ok(); }
  std::string Path(std::string_view name) const { return dir_.Path(name); }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  void Add(const std::string& name, const std::string& body, mode_t mode = 0755) {
    testing::WriteFile(dir_.Path(name), "#!/bin/sh\n" + body, mode);
  }
  ScratchDir dir_;
};

// kNoLink creates no exe entry, so readlink fails with ENOENT, which counts as a daemon that is
// already gone. kNotALink writes a regular file, so readlink fails with EINVAL, which is reported.
enum class Exe { kLink, kNoLink, kNotALink };

TEST(ReloadSshAt, OutcomeOfEachDaemon) {
  TestPrograms bin;
  ASSERT_TRUE(bin.Ok());
  struct Case {
    const char* what;
    Exe exe;
    // " \t " trims to empty, so no test runs and no error is recorded.
    const char* target;  // the exe link's text; {bin} is the programs' directory
    // With no live daemon, kNoSuchPid is used. The "pass" test then succeeds but kill fails with
    // ESRCH, giving "No such process".
    bool liveDaemon;     // a real process of ours, else an id nobody has
    int count;
    bool hungUp;
    const char* error;  // exact; {bin}, {root} and {pid} are filled in
  } cases[] = {
      {"test passes", Exe::kLink, "{bin}/pass", true, 1, true, ""},
      {"test passes, daemon gone before the signal", Exe::kLink, "{bin}/pass", false, 0, false,
       "send SIGHUP to sshd process {pid}: No such process"},
      {"test exits 1", Exe::kLink, "{bin}/exit1", true, 0, false, ""},
      {"test exits 255", Exe::kLink, "{bin}/exit255", true, 0, false, ""},
      {"test exits 2", Exe::kLink, "{bin}/exit2", true, 0, false, "exit status 2"},
      {"test exits 254", Exe::kLink, "{bin}/exit254", true, 0, false, "exit status 254"},
      {"test killed by a signal", Exe::kLink, "{bin}/killself", true, 0, false,
       "test {bin}/killself -t: killed by signal 9 (Killed)"},
      {"executable deleted since the start", Exe::kLink, "{bin}/pass (deleted)", true, 0, false,
       "start {bin}/pass (deleted): exec: No such file or directory"},
      {"executable missing", Exe::kLink, "{bin}/missing", true, 0, false,
       "start {bin}/missing: exec: No such file or directory"},
      {"executable not executable", Exe::kLink, "{bin}/noexec", true, 0, false,
       "start {bin}/noexec: exec: Permission denied"},
      {"exe link blank", Exe::kLink, " \t ", true, 0, false, ""},
      {"exe link gone with the daemon", Exe::kNoLink, "", true, 0, false, ""},
      {"exe link unreadable", Exe::kNotALink, "", true, 0, false,
       "read exe link {root}/{pid}/exe: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProcRoot root;
    ASSERT_TRUE(root.Ok());
    std::unique_ptr<Sleeper> daemon;
    int pid = testing::kNoSuchPid;
    if (c.liveDaemon) {
      daemon = std::make_unique<Sleeper>();
      pid = daemon->Pid();
    }
    root.AddDaemon(pid);
    if (c.exe == Exe::kLink) root.SetExe(pid, Fill(c.target, {{"bin", bin.Dir()}}));
    if (c.exe == Exe::kNotALink) testing::WriteFile(root.Path() + "/" + std::to_string(pid) + "/exe", "");

    auto [count, err] = ReloadSshAt(root.Path());

    EXPECT_EQ(count, c.count);
    // A case with no failure expects an empty message, since Fill of "" stays "".
    EXPECT_EQ(err.Message(), Fill(c.error, {{"bin", bin.Dir()}, {"root", root.Path()}, {"pid", std::to_string(pid)}}));
    if (daemon) {
      // SIGKILL here means no SIGHUP reached the child before Stop.
      EXPECT_EQ(daemon->Stop(), c.hungUp ? SIGHUP : SIGKILL);
    }
  }
}

TEST(ReloadSshAt, DaemonsAreJudgedIndependently) {
  TestPrograms bin;
  ASSERT_TRUE(bin.Ok());
  struct Case {
    std::vector<const char*> programs;  // one daemon per program
    int count;
    const char* error;
  } cases[] = {
      {{"exit255", "pass"}, 1, ""},
      {{"exit3", "exit3"}, 0, "exit status 3\nexit status 3"},
      {{"pass", "exit2", "exit1", "pass", "exit2", "missing"},
       2,
       nullptr},  // checked line by line below: the order of members is not part of the contract
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.programs));
    FakeProcRoot root;
    ASSERT_TRUE(root.Ok());
    // A process that is no daemon must never be tested or signalled.
    Sleeper bystander;
    // The command line is the 15 bytes "/usr/sbin/sshd" plus its NUL, with no "-D", so it does not
    // match sshdPtrn. Its exe points at "pass", so a wrong selection would show as SIGHUP from
    // Stop.
    root.AddProcess(std::to_string(bystander.Pid()), std::string("/usr/sbin/sshd\0", 15));
    root.SetExe(bystander.Pid(), bin.Path("pass"));
    std::vector<std::unique_ptr<Sleeper>> daemons;
    for (const char* program : c.programs) {
      daemons.push_back(std::make_unique<Sleeper>());
      root.AddDaemon(daemons.back()->Pid());
      root.SetExe(daemons.back()->Pid(), bin.Path(program));
    }

    auto [count, err] = ReloadSshAt(root.Path());

    EXPECT_EQ(count, c.count);
    if (c.error) {
      EXPECT_EQ(err.Message(), c.error);
    } else {
      // Wrapping the message in newlines lets each expected line be searched as a whole line. For
      // the six-program case, the three failures "exit status 2", "exit status 2" and "start
      // …/missing…" hold 2 joining newlines, plus the 2 added here, giving 4.
      std::string lines = "\n" + err.Message() + "\n";
      for (const std::string& want : {std::string("\nexit status 2\n"), "\nstart " + bin.Path("missing")})
        EXPECT_NE(lines.find(want), std::string::npos) << lines;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
    }
    for (std::size_t i = 0; i < daemons.size(); ++i) {
      SCOPED_TRACE(c.programs[i]);
      // Only daemons whose program is "pass" should have been hung up on.
      EXPECT_EQ(daemons[i]->Stop(), std::string_view(c.programs[i]) == "pass" ? SIGHUP : SIGKILL);
    }
    EXPECT_EQ(bystander.Stop(), SIGKILL);
  }
}

TEST(ReloadSshAt, TestGetsNullStreamsACleanEnvironmentAndNoDescriptorOfOurs) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string report = dir.Path("report");
  // The probe records its arguments, its environment, its open descriptors, where descriptors 0–2
  // point, and its real and effective ids into the report file. It then exits 0, so the daemon
  // also gets SIGHUP.
  testing::WriteFile(dir.Path("probe"),
                     "#!/bin/sh\n"
                     "streams=$(for i in 0 1 2; do echo \"fd$i=$(readlink /proc/$$/fd/$i)\"; done)\n"
                     "{ echo \"args=$*\"; env; echo \"fds=$(ls /proc/self/fd | tr '\\n' ' ')\";\n"
                     "  echo \"$streams\"\n"
                     "  echo \"ids=$(id -ru) $(id -u) $(id -rg) $(id -g)\"; } >" +
                         report + "\nexit 0\n",
                     0755);
  FakeProcRoot root;
  ASSERT_TRUE(root.Ok());
  Sleeper daemon;
  root.AddDaemon(daemon.Pid());
  root.SetExe(daemon.Pid(), dir.Path("probe"));

  ::setenv("TF_SSHD_LEAK_CHECK", "secret", 1);
  // Opened without close-on-exec, so only the spawning code can keep it out of the test. The
  // expected list "0 1 2 3" leaves no room for an extra inherited descriptor.
  int leaked = ::open("/dev/null", O_RDONLY);  // inheritable: no close-on-exec
  auto [count, err] = ReloadSshAt(root.Path());
  ::close(leaked);
  ::unsetenv("TF_SSHD_LEAK_CHECK");

  EXPECT_EQ(count, 1);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(daemon.Stop(), SIGHUP);
  auto text = testing::ReadFile(report);
  ASSERT_TRUE(text);
  for (const char* want : {"args=-t\n", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n",
                           "fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n", "fds=0 1 2 3 \n"})
    EXPECT_NE(text->find(want), std::string::npos) << want << " missing from:\n" << *text;
  // A variable set in this process must not reach the test's environment.
  EXPECT_EQ(text->find("TF_SSHD_LEAK_CHECK"), std::string::npos) << *text;
  // Only as root can the ids be expected to be all 0.
  if (::geteuid() == 0) {
    EXPECT_NE(text->find("ids=0 0 0 0\n"), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace tf::sshd
