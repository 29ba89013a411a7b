/*
 * Tests the sshd detection path: the command-line pattern, the proc table's pid-name parser and
 * command-line joiner, and findSshd over a FakeProcRoot holding real, fake and broken entries.
 * Only processes whose joined command line matches and whose status reports real uid 0 are
 * expected back. Only a root that cannot be opened is an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sshd/proc_table.h"
#include "sshd/reload.h"
#include "sshd/test_support.h"

namespace tf::sshd {
namespace {

using testing::FakeProcRoot;

TEST(SshdPtrn, MatchesOnlyDaemonCommandLines) {
  // Checked first, so that a pattern that failed to compile cannot pass as a run of false rows.
  ASSERT_TRUE(sshdPtrn().ok()) << sshdPtrn().error();
  // The pattern takes an optional "sshd:" with whitespace, then text that starts with "/", holds
  // no NUL, and has a last "sshd" followed by whitespace and -D. Whatever follows -D must stay on
  // one line. So a wrapper before the path matches, "sshdx" and "-f ... -D" do not, and a trailing
  // newline fails.
  struct Case {
    std::string line;
    bool matches;
  } cases[] = {
      {"/usr/sbin/sshd -D", true},
      {"sshd: /usr/sbin/sshd -D [listener]", true},
      {"sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups", true},
      {"/usr/sbin/sshd -D -f /etc/ssh/sshd_config", true},
      {"/usr/sbin/sshd -Dd", true},
      {"/usr/sbin/sshd -D ", true},
      {"/usr/sbin/sshd", false},
      {"/usr/sbin/sshd -f /etc/ssh/sshd_config -D", false},
      {"sshd -D", false},
      {"sshd: alice [priv]", false},
      {"sshd: alice@pts/0", false},
      {"/usr/local/bin/wrapper /usr/sbin/sshd -D", true},
      {"/sshd -D", true},
      {"/usr/sbin/xsshd -D", true},
      {"/usr/sbin/sshdx -D", false},
      {"/usr/sbin/sshd -d", false},
      {"/usr/sbin/sshd-D", false},
      {" /usr/sbin/sshd -D", false},
      {"", false},
      // The whitespace before -D and after "sshd:": space, tab, newline,
      // carriage return, form feed; a vertical tab is none of them.
      {"/usr/sbin/sshd  -D", true},
      {"/usr/sbin/sshd\t-D", true},
      {"/usr/sbin/sshd\n-D", true},
      {"/usr/sbin/sshd\r-D", true},
      {"/usr/sbin/sshd\f-D", true},
      {"/usr/sbin/sshd\v-D", false},
      {"sshd:\t/usr/sbin/sshd -D", true},
      {"sshd:\n/usr/sbin/sshd -D", true},
      {"sshd:/usr/sbin/sshd -D", false},
      {"sshd:\v/usr/sbin/sshd -D", false},
      // Newlines may come before -D, never after it; the whole text counts.
      {"/usr/sbin\n/sshd -D", true},
      {"/usr/sbin/sshd -D\n", false},
      {"/usr/sbin/sshd -D -f x\ny", false},
      {"/usr/sbin/sshd -D\nsshd -D", true},  // the last "sshd -D" decides
      // [^\0] is "anything but NUL".
      {std::string("/usr/sbin/\0/sshd -D", 19), false},
      {std::string("/usr/sbin/sshd -D\0", 18), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(MatchesSshd(c.line), c.matches);
  }
}

// Only the exact decimal form of a positive int counts. Sign, leading zero or space are refused,
// and "2147483648" is out of range while "2147483647" is kept.
TEST(ProcTable, PidNamesAreTheirOwnDecimalForm) {
  struct Case {
    const char* name;
    std::optional<int> pid;
  } cases[] = {
      {"1", 1},          {"4194304", 4194304}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
      {"99999999999", std::nullopt}, {"0", std::nullopt}, {"-5", std::nullopt}, {"-1", std::nullopt},
      {"+7", std::nullopt}, {"007", std::nullopt},  {"", std::nullopt},  {"abc", std::nullopt},
      {"12a", std::nullopt}, {" 12", std::nullopt}, {"self", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePidName(c.name), c.pid);
  }
}

// Runs of NUL become one space and leading or trailing NULs vanish; spaces already present stay.
TEST(ProcTable, CmdlinePiecesJoinWithSingleSpaces) {
  struct Case {
    std::string raw;
    std::string joined;
  } cases[] = {
      {std::string("/usr/sbin/sshd\0-D\0", 18), "/usr/sbin/sshd -D"},
      {std::string("/usr/sbin/sshd\0\0-D\0", 19), "/usr/sbin/sshd -D"},
      {std::string("\0\0a\0\0\0b c\0\0", 11), "a b c"},
      {"sshd: /usr/sbin/sshd -D [listener]", "sshd: /usr/sbin/sshd -D [listener]"},
      {std::string("\0\0", 2), ""},
      {"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.raw));
    // c.raw is handed over as a writable span because JoinCmdline rewrites it in place.
    EXPECT_EQ(JoinCmdline(std::span<char>(c.raw)), c.joined);
  }
}

// The expected survivors are pids 1, 13, 14, 15 and 2147483647, each with a matching joined
// command line and real uid 0.
TEST(FindSshd, KeepsMatchingProcessesOfRealUidZero) {
  FakeProcRoot root;
  ASSERT_TRUE(root.Ok());
  const std::string daemon("/usr/sbin/sshd\0-D\0", 18);
  root.AddProcess("1", daemon);
  root.AddProcess("2147483647", daemon);
  root.AddProcess("13", std::string("/usr/sbin/sshd\0\0-D\0", 19));
  root.AddProcess("14", "sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups");
  // Longer than one read buffer, with the deciding text far from the start.
  root.AddProcess("15", "/" + std::string(9000, 'a') + "/sshd" + std::string("\0-D\0", 4) + std::string(9000, 'x'));
  // Not candidates: names that are no process ids...
  for (const char* name : {"abc", "2147483648", "-5", "+7", "007", "0"}) root.AddProcess(name, daemon);
  // ...a process that ended after the listing (no files left)...
  std::filesystem::create_directories(root.Path() + "/20");
  // ...another uid, real uid not 0 even with effective uid 0, no status file,
  // a status file without a Uid line...
  root.AddProcess("21", daemon, 1000);
  // Process 22 has real uid 1000 and effective uid 0. RealUid reads only the first Uid field, so
  // it is refused.
  root.AddProcess("22", daemon, std::nullopt);
  testing::WriteFile(root.Path() + "/22/status", "Name:\tsshd\nUid:\t1000\t0\t0\t0\n");
  // No status file, or a status without a Uid line as for 24, gives no uid, which never equals 0.
  root.AddProcess("23", daemon, std::nullopt);
  root.AddProcess("24", daemon, std::nullopt);
  testing::WriteFile(root.Path() + "/24/status", "Name:\tsshd\nGid:\t0\t0\t0\t0\n");
  // ...command lines that do not match, and an entry that is no directory.
  root.AddProcess("30", std::string("/usr/sbin/sshd\0", 15));
  // The joined line's last "sshd" is followed by "_config", not whitespace and -D.
  root.AddProcess("31", std::string("/usr/sbin/sshd\0-f\0/etc/ssh/sshd_config\0-D\0", 42));
  root.AddProcess("32", "");
  // Entries 33 and 34 have numeric names, so ListPids lists them, but no cmdline can be opened
  // beneath a file or a FIFO.
  testing::WriteFile(root.Path() + "/33", daemon);
  ASSERT_EQ(::mkfifo((root.Path() + "/34").c_str(), 0600), 0);

  auto [procs, err] = findSshd(root.Path());
  ASSERT_FALSE(err) << err.Message();
  std::vector<int> pids;
  for (const Proc& p : procs) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  // Sorting keeps the comparison independent of the order in which findSshd returns its procs.
  EXPECT_EQ(pids, (std::vector<int>{1, 13, 14, 15, 2147483647}));
}

// An unopenable root fails alike in findSshd and ReloadSshAt: no processes, a count of zero and
// the open error's message.
TEST(FindSshd, OnlyAnUnlistableRootIsAnError) {
  FakeProcRoot root;
  ASSERT_TRUE(root.Ok());
  testing::WriteFile(root.Path() + "/file", "");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {root.Path() + "/missing", "list processes: open " + root.Path() + "/missing: No such file or directory"},
      {root.Path() + "/file", "list processes: open " + root.Path() + "/file: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [procs, err] = findSshd(c.path);
    EXPECT_TRUE(procs.empty());
    EXPECT_EQ(err.Message(), c.error);
    auto [count, reloadErr] = ReloadSshAt(c.path);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(reloadErr.Message(), c.error);
  }

  // An empty but openable root yields no procs and no error.
  auto [procs, err] = findSshd(root.Path());
  EXPECT_FALSE(err) << "a root without processes is no error";
  EXPECT_TRUE(procs.empty());
}

}  // namespace
}  // namespace tf::sshd
