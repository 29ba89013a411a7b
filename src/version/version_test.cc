/*
 * Tests the version record builder and the version-string check by passing hand-made Settings
 * through Version and comparing the short form, the numeric parts, the parsed numbers, the
 * returned error and the Detail and Meta text. Most cases start from Tagged, which fills in a
 * typical git build and lets each case replace the tag, the commit count and the dirty flag. The
 * table-driven tests loop over Case arrays under SCOPED_TRACE, so a failure names its row. The
 * last test reads the settings compiled into this binary and is skipped when the source directory
 * has no .git entry.
 */
#include "version/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "version/semver.h"

namespace tf::version {
namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Forty hex characters whose first seven equal the short id that Tagged sets, the same prefix
// relation the last test demands of real builds.
constexpr char kHash[] = "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";

// A git build with a tag, as the build normally supplies it.
Settings Tagged(std::string tag, std::string commits, std::string dirty) {
  Settings s;
  s.sourceControl = "git";
  s.version = std::move(tag);
  s.commitHash = kHash;
  s.commitShort = "1a2b3c4";
  s.numCommitsAfterTag = std::move(commits);
  s.isDirty = std::move(dirty);
  s.buildTime = "1700000000";
  s.buildUser = "builder";
  s.buildHost = "buildbox";
  return s;
}

// With commits "3" the short id becomes Pre and "3" becomes Build, so "v2.4.1" turns into
// "v2.4.1-1a2b3c4+3". With no tag, "git-" plus the hash is not a valid version, so every number
// stays 0. The dirty "v2.4" row also stays 0, because a shorthand followed by "+0.dirty" fails
// validation.
TEST(VersionTest, ShortFormsAndNumbers) {
  struct Case {
    std::string tag, commits, dirty;
    std::string wantShort, wantPre, wantBuild;
    std::uint64_t major, minor, patch;
  } cases[] = {
      {"v2.4.1", "0", "0", "v2.4.1", "", "", 2, 4, 1},
      {"v2.4.1", "3", "0", "v2.4.1-1a2b3c4+3", "1a2b3c4", "3", 2, 4, 1},
      {"v2.4.1", "3", "1", "v2.4.1-1a2b3c4+3.dirty", "1a2b3c4", "3.dirty", 2, 4, 1},
      {"v2.4.1", "0", "1", "v2.4.1+0.dirty", "", "0.dirty", 2, 4, 1},
      {"", "", "0", std::string("git-") + kHash, kHash, "", 0, 0, 0},
      // Shorthands are completed with zeros, but only when nothing follows.
      {"v2", "0", "0", "v2", "", "", 2, 0, 0},
      {"v2.4", "", "0", "v2.4", "", "", 2, 4, 0},
      {"v2.4", "0", "1", "v2.4+0.dirty", "", "0.dirty", 0, 0, 0},
      // A pre-release in the tag itself is kept in the short form, but Pre
      // only ever holds the commit piece.
      {"v2.4.1-rc.1", "0", "0", "v2.4.1-rc.1", "", "", 2, 4, 1},
      {"v10.20.30-rc.1", "2", "0", "v10.20.30-rc.1-1a2b3c4+2", "1a2b3c4", "2", 10, 20, 30},
      // A valid version whose patch number overflows keeps the other parts.
      {"v1.2.99999999999999999999", "0", "0", "v1.2.99999999999999999999", "", "", 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tag " + c.tag + ", commits " + c.commits + ", dirty " + c.dirty);
    // No row errs, not even the invalid no-tag row: its commit count is empty, so no count parse
    // runs, and its time parses cleanly.
    auto [info, err] = Version(Tagged(c.tag, c.commits, c.dirty));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(info.Short(), c.wantShort);
    EXPECT_EQ(info.Pre, c.wantPre);
    EXPECT_EQ(info.Build, c.wantBuild);
    EXPECT_EQ(info.Major, c.major);
    EXPECT_EQ(info.Minor, c.minor);
    EXPECT_EQ(info.Patch, c.patch);
  }
}

TEST(VersionTest, CopiesSettingsIntoFieldsAndRaw) {
  // Positional initialisation follows the member order of Settings, so "4" is the commit count,
  // "1" the dirty flag and "86400" the build time, one day after the epoch.
  Settings s{"git", "v1.0.0", "h", "s", "4", "1", "86400", "u", "su", "host"};
  auto [info, err] = Version(s);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(info.SourceControl, "git");
  EXPECT_EQ(info.TagVersion, "v1.0.0");
  EXPECT_EQ(info.CommitHash, "h");
  EXPECT_EQ(info.CommitId, "s");
  EXPECT_EQ(info.PostTagCommits, 4u);
  EXPECT_TRUE(info.Dirty);
  EXPECT_EQ(info.BuildTime, sys_seconds{sys_days{std::chrono::year{1970} / 1 / 2}});
  EXPECT_EQ(info.BuildUser, "u");
  EXPECT_EQ(info.RealBuildUser, "su");
  EXPECT_EQ(info.BuildHost, "host");
  const std::map<std::string, std::string> wantRaw = {
      {"sourceControl", "git"}, {"tag", "v1.0.0"}, {"hash", "h"},    {"shortHash", "s"},
      {"postTagCommits", "4"},  {"dirty", "1"},    {"time", "86400"}, {"user", "u"},
      {"sudoUser", "su"},       {"host", "host"},
  };
  // raw keeps the unparsed text under its own keys; for example, version is stored under "tag" and
  // isDirty under "dirty".
  EXPECT_EQ(info.raw, wantRaw);
}

TEST(VersionTest, AllSettingsEmpty) {
  // The short form is the empty source-control name, "-" and the empty hash, which gives "-". That
  // is no valid version, but no number parse runs, so no error comes back and BuildTime keeps
  // kZeroTime.
  auto [info, err] = Version(Settings{});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(info.Short(), "-");
  EXPECT_EQ(info.BuildTime, kZeroTime);
  EXPECT_EQ(info.Detail(),
            "-\n"
            "\n"
            "====\n"
            "Source Control: \n"
            "Version: (Unversioned)\n"
            "Commit Hash: \n"
            "# of Commits Since : 0\n"
            "Uncommitted/Unstaged Changes: no (clean build)\n"
            "====\n"
            "Build User: \n"
            "Build Time: 0001-01-01 00:00:00 +0000 UTC\n"
            "Build Host: \n");
}

TEST(VersionTest, InvalidShortFormLeavesNumbersAtZero) {
  struct Case {
    const char* name;
    Settings settings;
    std::string wantShort;
  } cases[] = {
      {"tag without v", Tagged("2.4.1", "0", "0"), "2.4.1"},
      {"digits-only short id with leading zero", Tagged("v2.4.1", "3", "0"), "v2.4.1-0123456+3"},
  };
  // The short id is replaced after the array is built because Tagged takes no parameter for it.
  // The all-digit identifier "0123456" has a leading zero, which makes the short form invalid.
  cases[1].settings.commitShort = "0123456";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [info, err] = Version(c.settings);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(info.Short(), c.wantShort);
    EXPECT_EQ(info.Major, 0u);
    EXPECT_EQ(info.Minor, 0u);
    EXPECT_EQ(info.Patch, 0u);
    // A set tag still shows the (zero) numbers.
    EXPECT_NE(info.Detail().find("====\nMajor: 0\nMinor: 0\nPatch: 0\n====\n"), std::string::npos)
        << info.Detail();
  }
}

// The error comes back only when the short form is not a valid version and
// the last number parse that ran failed.
TEST(VersionTest, PendingParseError) {
  struct Case {
    const char* name;
    std::string tag, commits, time;
    std::uint64_t wantCommits;
    sys_seconds wantTime;
    const char* wantErrorAbout;  // nullptr: no error
  } cases[] = {
      {"bad time, valid short form", "v2.4.1", "0", "x", 0, kZeroTime, nullptr},
      {"bad time, invalid short form", "2.4.1", "0", "x", 0, kZeroTime, "\"x\""},
      {"blank before count, no time", "2.4.1", " 3", "", 0, kZeroTime, "\" 3\""},
      {"blank before count, blank time", "2.4.1", " 3", " \t", 0, kZeroTime, "\" 3\""},
      {"blank before count, good time replaces its error", "2.4.1", " 3", "60", 0,
       sys_seconds{std::chrono::seconds{60}}, nullptr},
      {"blank before count, valid short form", "v2.4.1", " 3", "", 0, kZeroTime, nullptr},
      {"good count, bad time", "2.4.1", "3", "12 ", 3, kZeroTime, "\"12 \""},
      {"count overflows", "2.4.1", "18446744073709551616", "", 0, kZeroTime, "out of range"},
      {"largest count", "2.4.1", "18446744073709551615", "", 18446744073709551615u, kZeroTime,
       nullptr},
      {"negative count", "2.4.1", "-3", "", 0, kZeroTime, "\"-3\""},
      {"count with plus sign", "2.4.1", "+3", "", 0, kZeroTime, "\"+3\""},
      {"time overflows", "2.4.1", "", "9223372036854775808", 0, kZeroTime, "out of range"},
      {"time before 1970", "2.4.1", "", "-1", 0, sys_seconds{std::chrono::seconds{-1}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tag without the "v", such as "2.4.1", keeps the short form invalid, so a parse error
    // survives. With "v2.4.1" the short form is valid and the error is cleared.
    Settings s = Tagged(c.tag, c.commits, "0");
    s.buildTime = c.time;
    auto [info, err] = Version(s);
    // For the "good time replaces its error" row, " 3" is not blank after trimming, so it is
    // parsed; from_chars fails at the blank and the count stays 0. The time "60" then parses and
    // overwrites the pending error with success.
    EXPECT_EQ(info.PostTagCommits, c.wantCommits);
    EXPECT_EQ(info.BuildTime, c.wantTime);
    if (c.wantErrorAbout == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // Error texts quote the offending value, which identifies the parse that failed. The
      // overflow rows use one past the uint64 maximum for the count and one past the int64 maximum
      // for the time.
      EXPECT_NE(err.Message().find(c.wantErrorAbout), std::string::npos) << err.Message();
    }
  }
}

// Only the exact text "1" counts after lowercasing: " 1" shows that no trimming happens, and
// "true" shows that words are not accepted.
TEST(VersionTest, DirtyFlag) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {{"1", true}, {"0", false}, {"", false}, {"TRUE", false}, {"true", false},
               {"yes", false}, {" 1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("dirty \"" + c.value + "\"");
    auto [info, err] = Version(Tagged("v1.0.0", "0", c.value));
    EXPECT_FALSE(err);
    EXPECT_EQ(info.Dirty, c.want);
  }
}

// The real and sudo user lines appear only when the sudo user is set and differs from the build
// user; an equal or empty sudo user gives a single Build User line.
TEST(VersionTest, MetaBuildUsers) {
  struct Case {
    std::string user, sudoUser, wantUsers;
  } cases[] = {
      {"root", "alice", "Real Build User: alice\nSudo Build User: root\n"},
      {"alice", "alice", "Build User: alice\n"},
      {"alice", "", "Build User: alice\n"},
      {"", "", "Build User: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("user " + c.user + ", sudo user " + c.sudoUser);
    Settings s = Tagged("v1.0.0", "0", "0");
    s.buildUser = c.user;
    s.buildSudoUser = c.sudoUser;
    auto [info, err] = Version(s);
    EXPECT_EQ(info.Meta(), c.wantUsers +
                               "Build Time: 2023-11-14 22:13:20 +0000 UTC\n"
                               "Build Host: buildbox\n");
  }
}

// The rows show that with commits after the tag Detail labels it "Version Base" and prints the
// hash. With no commits it labels it "Version" and drops the hash line. Without a tag it counts
// from the short id and omits the Major/Minor/Patch block.
TEST(VersionTest, DetailText) {
  struct Case {
    const char* name;
    Settings settings;
    std::string want;
  } cases[] = {
      {"tag with commits after it",
       {"git", "v2.4.1", kHash, "1a2b3c4", "3", "1", "1700000000", "root", "alice", "buildbox"},
       std::string("v2.4.1-1a2b3c4+3.dirty\n"
                   "\n"
                   "====\n"
                   "Source Control: git\n"
                   "Version Base: v2.4.1\n"
                   "Commit Hash: ") +
           kHash +
           "\n"
           "# of Commits Since v2.4.1: 3\n"
           "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
           "====\n"
           "Major: 2\n"
           "Minor: 4\n"
           "Patch: 1\n"
           "====\n"
           "Real Build User: alice\n"
           "Sudo Build User: root\n"
           "Build Time: 2023-11-14 22:13:20 +0000 UTC\n"
           "Build Host: buildbox\n"},
      {"tag without commits after it",
       {"git", "v2.4.1", kHash, "1a2b3c4", "0", "0", "1700000000", "bob", "", "buildbox"},
       "v2.4.1\n"
       "\n"
       "====\n"
       "Source Control: git\n"
       "Version: v2.4.1\n"
       "# of Commits Since v2.4.1: 0\n"
       "Uncommitted/Unstaged Changes: no (clean build)\n"
       "====\n"
       "Major: 2\n"
       "Minor: 4\n"
       "Patch: 1\n"
       "====\n"
       "Build User: bob\n"
       "Build Time: 2023-11-14 22:13:20 +0000 UTC\n"
       "Build Host: buildbox\n"},
      {"no tag",
       {"git", "", kHash, "1a2b3c4", "", "0", "0", "bob", "bob", "h"},
       std::string("git-") + kHash +
           "\n"
           "\n"
           "====\n"
           "Source Control: git\n"
           "Version: (Unversioned)\n"
           "Commit Hash: " +
           kHash +
           "\n"
           "# of Commits Since 1a2b3c4: 0\n"
           "Uncommitted/Unstaged Changes: no (clean build)\n"
           "====\n"
           "Build User: bob\n"
           "Build Time: 1970-01-01 00:00:00 +0000 UTC\n"
           "Build Host: h\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [info, err] = Version(c.settings);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(info.Detail(), c.want);
  }
}

// The rows cover kZeroTime, one second before the epoch, a leap day, and 253402300800, the first
// second with a five-digit year, which must print in full.
TEST(VersionTest, FormatBuildTime) {
  using std::chrono::seconds;
  struct Case {
    sys_seconds time;
    const char* want;
  } cases[] = {
      {kZeroTime, "0001-01-01 00:00:00 +0000 UTC"},
      {sys_seconds{seconds{0}}, "1970-01-01 00:00:00 +0000 UTC"},
      {sys_seconds{seconds{-1}}, "1969-12-31 23:59:59 +0000 UTC"},
      {sys_seconds{seconds{951782400}}, "2000-02-29 00:00:00 +0000 UTC"},
      {sys_seconds{seconds{1700000000}}, "2023-11-14 22:13:20 +0000 UTC"},
      {sys_seconds{seconds{253402300800}}, "10000-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatBuildTime(c.time), c.want);
  }
}

// An over-long major number is valid because the check counts digits and never converts them. The
// invalid rows cover shorthands followed by a pre-release or build, empty identifiers, leading
// zeros in numeric pre-release identifiers (while "-0a" and "+001" pass), non-ASCII text and
// surrounding blanks.
TEST(SemverTest, Validity) {
  struct Case {
    const char* v;
    bool valid;
  } cases[] = {
      {"v0.0.0", true},
      {"v1.2.3", true},
      {"v10.20.30", true},
      {"v1", true},
      {"v1.2", true},
      {"v1.2.3-alpha", true},
      {"v1.2.3-alpha.1.x-y", true},
      {"v1.2.3-0", true},
      {"v1.2.3-0a", true},
      {"v1.2.3-a-", true},
      {"v1.2.3+001", true},
      {"v1.2.3+build.7-x", true},
      {"v1.2.3-rc.1+build.01", true},
      {"v1.2.3-1a2b3c4+3.dirty", true},
      {"v99999999999999999999.0.0", true},
      {"", false},
      {"v", false},
      {"1.2.3", false},
      {"V1.2.3", false},
      {"v01.2.3", false},
      {"v1.02.3", false},
      {"v1.2.03", false},
      {"v1.", false},
      {"v1.2.", false},
      {"v1.2.3.4", false},
      {"v1-rc", false},
      {"v1+b", false},
      {"v1.2-rc", false},
      {"v1.2+b", false},
      {"v1.2.3-", false},
      {"v1.2.3+", false},
      {"v1.2.3-01", false},
      {"v1.2.3-rc.01", false},
      {"v1.2.3-rc..1", false},
      {"v1.2.3-rc.", false},
      {"v1.2.3+b..c", false},
      {"v1.2.3+b+c", false},
      {"v1.2.3-r_c", false},
      {"v1.2.3-é", false},
      {"v1.2.3x", false},
      {"v1.2.3 ", false},
      {" v1.2.3", false},
      {"v-1.2.3", false},
      {"git-1a2b3c4", false},
      {"-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.v + "\"");
    EXPECT_EQ(IsValidSemver(c.v), c.valid);
  }
}

TEST(BuiltSettingsTest, ComeFromThisCheckout) {
  // TF_SOURCE_DIR is pasted as a string literal before "/.git", and F_OK tests only whether that
  // path exists.
  if (access(TF_SOURCE_DIR "/.git", F_OK) != 0) GTEST_SKIP() << "not built from a git checkout";
  Settings s = BuiltSettings();
  EXPECT_EQ(s.sourceControl, "git");
  EXPECT_GE(s.commitHash.size(), 40u);
  EXPECT_TRUE(s.commitHash.starts_with(s.commitShort)) << s.commitHash << " " << s.commitShort;
  EXPECT_TRUE(s.isDirty == "0" || s.isDirty == "1") << s.isDirty;
  auto [info, err] = Version();
  EXPECT_FALSE(err) << err.Message();
  // BuildTime moves off kZeroTime only when the build supplied a time that parsed.
  EXPECT_NE(info.BuildTime, kZeroTime);
  EXPECT_FALSE(info.BuildUser.empty());
}

}  // namespace
}  // namespace tf::version
