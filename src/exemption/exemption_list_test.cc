/*
 * Tests the exemption list: reading names from the list file, checking the invoking user with
 * AddUser, and writing the file back with Write. The ListTest fixture gives each test a private
 * directory with the list under etc and a home for the running user. Its configuration allows
 * ed25519 as the only key type, and a MemoryLogger records entries that the tests search for
 * expected messages. Most tests build a list with NewList, may call AddUser, then call Write and
 * compare the file text. LockTest holds a ForeignLock on the list file to test whether Write
 * waits, gives up, or locks again after the file is replaced. Hooks set on the list force short
 * writes, write failures and time limits: WriteCall, LockWaitLimit, KeysCmdTimeout and
 * SnapshotThreshold.
 */
#include "exemption/exemption_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/users.h"
#include "conf/test_support.h"

namespace tf::exemption {
namespace {

using conf::testing::Exists;
using conf::testing::ModeOf;
using conf::testing::ReadFileText;
using conf::testing::WriteFileText;
using namespace std::chrono_literals;

// Guards against a hang only; nothing here measures time.
constexpr auto kHangGuard = 60s;

// A key line of the one type SetUp allows, so a user whose key file holds it is valid; the
// trailing newline makes it a whole line.
constexpr std::string_view kEdKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx0ZXN0a2V5 me@test\n";
// A key line of a type SetUp does not allow: a key file holding only this leaves the user invalid.
constexpr std::string_view kRsaKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC me@test\n";

// Existing users whose default key file does not exist: as listed names they
// are valid without any key file being read, whoever runs the tests.
std::vector<UserRecord> UsersWithoutKeyFile(std::size_t want, const std::string& except) {
  // Collects every database entry before any filtering, so the LookupUserName calls below run
  // after the getpwent iteration has been closed.
  std::vector<UserRecord> all;
  ::setpwent();
  while (passwd* pw = ::getpwent()) all.push_back(UserRecordFromPasswd(*pw));
  ::endpwent();
  std::vector<UserRecord> out;
  // Seeded with except, so the running user is never picked, and a name repeated in the database
  // is taken only once.
  std::set<std::string> seen{except};
  for (const UserRecord& u : all) {
    if (out.size() == want) break;
    // Skips repeats, names PlausibleUserName rejects, and homes that are not absolute, whose key
    // file path could not be checked by stat here.
    if (!seen.insert(u.Username).second || !PlausibleUserName(u.Username) || !u.HomeDir.starts_with('/')) continue;
    // List lines are trimmed and a leading '#' starts a comment, so names containing space, tab or
    // '#' might not read back unchanged.
    if (u.Username.find_first_of(" \t#") != std::string::npos) continue;
    struct stat st {};
    // Keeps a user only when stat fails with ENOENT; a key file that exists, or any other error
    // such as EACCES, could give a different verdict, so the user is skipped.
    if (::stat(JoinPath(u.HomeDir, ".ssh/authorized_keys").c_str(), &st) == 0 || errno != ENOENT) continue;
    auto again = LookupUserName(u.Username);
    // The lookup by name must succeed and give this entry's home, so the key file path checked
    // above is the one a lookup by name yields.
    if (!again || !*again || (*again)->HomeDir != u.HomeDir) continue;
    out.push_back(u);
  }
  return out;
}

// The names of a list file, in file order, without the comment lines.
std::vector<std::string> NamesIn(const std::string& content) {
  // Splits on '\n'. A last line without a newline still counts, and empty lines and '#' lines are
  // dropped: "# /a\nbob\nann" gives {bob, ann}.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    if (nl == std::string::npos) nl = content.size();
    std::string line = content.substr(start, nl - start);
    if (!line.empty() && line[0] != '#') out.push_back(line);
    // Steps past the newline; after the last line, start exceeds the size and the loop ends.
    start = nl + 1;
  }
  return out;
}

// The list file content Write produces for these names and key sources.
std::string ListText(const std::map<std::string, std::string>& sourceByName) {
  std::string out;
  // std::map iterates names in byte order, as Write sorts them. {bob:/b, alice:/a} gives "#
  // /a\nalice\n# /b\nbob\n".
  for (const auto& [name, source] : sourceByName) out += "# " + source + "\n" + name + "\n";
  return out;
}

// A list in a private directory, the running user as the invoking user with
// a home inside that directory, ed25519 as the only allowed key type.
class ListTest : public conf::testing::TempDirTest {
 protected:
  // Copies the running user's record but moves its home into the temporary directory, so
  // AddUser(&me_) reads a key file the test controls.
  void SetUp() override {
    TempDirTest::SetUp();
    auto me = LookupUserId(::getuid());
    ASSERT_TRUE(me && *me) << "the running user must be in the user database";
    me_ = **me;
    me_.HomeDir = Path("home");
    // A copy of the defaults, shared with the list, so tests can change fields after NewList and
    // can see changes the list makes, such as the canonicalized KeysCmd.
    cfg_ = std::make_shared<conf::TallowfenConf>(conf::DefaultTallowfenConf());
    // With ed25519 as the only allowed type, kRsaKey is a key of a rejected type.
    cfg_->ValidKeyTypes = std::vector<std::string>{"ed25519"};
    cfg_->ExemptUserFile = Path("etc/tallowfen.lst");
    // Each test, and some loop cases, replace this to start with an empty log.
    log_ = std::make_shared<MemoryLogger>();
  }

  const std::string& ListPath() const { return cfg_->ExemptUserFile; }
  // The key file in the test home, read by AddUser for me_.
  std::string MyKeyFile() const { return me_.HomeDir + "/.ssh/authorized_keys"; }
  // The real home's key file: what a listed entry of the running user reads.
  std::string MyListedKeyFile() const {
    // Dereferenced without a check because SetUp already asserted that this lookup succeeds.
    auto me = LookupUserId(::getuid());
    return JoinPath((*me)->HomeDir, ".ssh/authorized_keys");
  }

  void SetMyKeys(std::string_view text) {
    // MakeDirs returns an error value, so false means success.
    ASSERT_FALSE(MakeDirs(me_.HomeDir + "/.ssh", 0700));
    WriteFileText(MyKeyFile(), std::string(text), 0600);
  }
  // Defaults to 0644, the mode Write gives a new list; tests pass other modes to check that Write
  // keeps them.
  void SetList(const std::string& text, mode_t mode = 0644) {
    ASSERT_FALSE(MakeDirs(ParentDir(ListPath()), 0755));
    WriteFileText(ListPath(), text, mode);
  }
  // A script in the private directory, for the keys command.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = Path(name);
    WriteFileText(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }
  // Expects no error, yet returns whatever came back, so the log is shown on failure and later
  // checks still run or stop on a null list.
  std::unique_ptr<ExemptionList> NewList() {
    auto [list, err] = NewExemptionList(cfg_, log_);
    EXPECT_FALSE(err) << err.Message() << "\n" << LogText();
    return std::move(list);
  }
  // Files beside the list other than the list itself (left-over temporaries).
  std::vector<std::string> Strays() const {
    // After any Write, successful or failed, the list's directory must hold only the list;
    // anything else is a temporary that TempFile did not remove.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(ParentDir(ListPath())))
      if (e.path().string() != ListPath()) out.push_back(e.path().filename().string());
    return out;
  }
  // The log for a failure message, cut short: a key text may be huge.
  std::string LogText() const {
    // Capped at 8192 bytes so a failure message stays readable when a case has logged huge key
    // text.
    std::string d = log_->Dump();
    if (d.size() > 8192) d = d.substr(0, 8192) + "\n[...]";
    return d;
  }
  // Some entry at level or more severe.
  bool LoggedAtLeast(Level level) const {
    // Lower Level values are more severe, so <= matches the given level and anything worse.
    for (const auto& e : log_->Entries())
      if (e.level <= level) return true;
    return false;
  }
  // Needs an exact level match, with part found anywhere in the message.
  bool Logged(Level level, std::string_view part) const {
    for (const auto& e : log_->Entries())
      if (e.level == level && e.message.find(part) != std::string::npos) return true;
    return false;
  }

  UserRecord me_;
  std::shared_ptr<conf::TallowfenConf> cfg_;
  std::shared_ptr<MemoryLogger> log_;
};

TEST_F(ListTest, ReadFillsTheListFromTheFile) {
  // A '#' after a name does not start a comment: the whole line, remark included, is one name.
  const std::string remark = me_.Username + " #remark";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::vector<std::string>> users;
  };
  // No file leaves users unset, while an empty file gives an empty vector. In the CRLF case
  // carriage returns are stripped, blank and comment lines skipped, and the repeated bob kept
  // once, sorted after alice.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"empty file", "", std::vector<std::string>{}},
      {"blank and comment lines only", "\n  \n# bob\n\t\n", std::vector<std::string>{}},
      {"CRLF, comments, blanks and a repeat", "bob\r\n#c\r\n\r\nalice\r\nbob\r\n",
       std::vector<std::string>{"alice", "bob"}},
      {"a remark after the name is part of it", remark + "\n", std::vector<std::string>{remark}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's list, so each case starts with only its own file, or none.
    std::filesystem::remove_all(Path("etc"));
    if (c.file) SetList(*c.file);
    auto list = NewList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Users, c.users);
    // UserRefs must be set exactly when Users is.
    ASSERT_EQ(list->UserRefs.has_value(), c.users.has_value());
    if (!c.users) continue;
    std::set<std::string> keys;
    for (const auto& [name, ref] : *list->UserRefs) {
      keys.insert(name);
      ASSERT_NE(ref, nullptr);
      EXPECT_EQ(ref->uname, name);
      // No user read from the file gets hasAuthKeys; only AddUser sets it.
      EXPECT_FALSE(ref->hasAuthKeys) << "only the invoking-user check sets it";
    }
    EXPECT_EQ(keys, std::set<std::string>(c.users->begin(), c.users->end()));
  }

  // The remark makes the name one that no user has: a warning, not valid.
  auto list = NewList();
  // This list reads the file of the last case, the one with the remark.
  auto& refs = *list->UserRefs;
  ASSERT_TRUE(refs.contains(remark));
  EXPECT_FALSE(refs.at(remark)->valid);
  EXPECT_TRUE(log_->Has(Level::Warning, Format("ExemptionList.Read: User '%v' is in exemption list but does not "
                                               "exist. It will be trimmed on next Write.",
                                               remark)))
      << LogText();
}

// Read on a list that has already read the file, after the file is gone.
TEST_F(ListTest, ReadWithoutFileKeepsWhatWasRead) {
  SetList("alice\nbob\n");
  auto list = NewList();
  ASSERT_TRUE(list->Users);
  ASSERT_EQ(::unlink(ListPath().c_str()), 0);
  // A missing file is no error, and the names from the earlier read remain.
  EXPECT_FALSE(list->Read());
  EXPECT_EQ(list->Users, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(list->UserRefs->size(), 2u);
}

TEST_F(ListTest, EmptyPathFails) {
  // An empty path makes NewExemptionList fail while still returning a list.
  cfg_->ExemptUserFile.clear();
  auto [list, err] = NewExemptionList(cfg_, log_);
  ASSERT_NE(list, nullptr) << "the list comes back also with an error";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "empty path");
  EXPECT_TRUE(log_->Has(Level::Err, "NewExemptionList: Received error when canonizing path '': empty path"))
      << LogText();

  // Read on that list fails with ErrEmptyExemptFile and sets no names.
  Error again = list->Read();
  EXPECT_TRUE(again.Is(ErrEmptyExemptFile));
  EXPECT_EQ(again.Message(), "no exemption file is provided/defined");
  EXPECT_FALSE(list->Users);
}

TEST_F(ListTest, ListedUsersAreCheckedInParallelWithEitherDirectory) {
  // Enough names to use several workers; all but the running user are absent.
  std::string file = me_.Username + "\n";
  // 300 absent names plus the running user make 301 entries to check.
  for (int i = 0; i < 300; ++i) file += "tf-absent-" + std::to_string(i) + "\n";
  SetList(file);
  // An absolute AuthKeyFile makes the listed running user's check read the test home's key file.
  cfg_->AuthKeyFile = MyKeyFile();
  SetMyKeys(kEdKey);
  // Threshold 0 makes even this list use a snapshot of the user database; 100000 is above 301, so
  // each name is looked up alone. Both ways must give the same verdicts.
  for (std::size_t threshold : {std::size_t{0}, std::size_t{100000}}) {
    SCOPED_TRACE(threshold == 0 ? "snapshot" : "single look-ups");
    auto list = NewList();
    list->SnapshotThreshold = threshold;
    ASSERT_FALSE(list->Read()) << LogText();
    ASSERT_EQ(list->Users->size(), 301u);
    ASSERT_EQ(list->UserRefs->size(), 301u);
    // Only the running user exists, so it alone is valid.
    for (const auto& [name, ref] : *list->UserRefs) EXPECT_EQ(ref->valid, name == me_.Username) << name;
    EXPECT_EQ(list->UserRefs->at(me_.Username)->authKeyFile, MyKeyFile());
    EXPECT_TRUE(list->UserRefs->at(me_.Username)->hasAuthKeyFile);
  }
}

TEST_F(ListTest, InvalidInvokingUserIsNotWritten) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string_view keys;
  };
  // First case: no list file and only a key of a rejected type. Second: the name was listed, but
  // the key file now has no key line.
  const Case cases[] = {
      {"not listed, only an rsa key", std::nullopt, kRsaKey},
      {"listed before, key file now holds comments only", me_.Username + "\n", "# nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("etc"));
    if (c.file) SetList(*c.file);
    SetMyKeys(c.keys);
    auto list = NewList();
    auto [ref, err] = list->AddUser(&me_);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(ref->valid);
    // Both flags are expected true though the user is invalid, so neither one means an allowed key
    // was found.
    EXPECT_TRUE(ref->hasAuthKeys);
    EXPECT_TRUE(ref->hasAuthKeyFile);
    ASSERT_TRUE(list->Users);
    EXPECT_NE(std::find(list->Users->begin(), list->Users->end(), me_.Username), list->Users->end())
        << "AddUser lists the name, valid or not";
    // Write drops the invalid name, so the file is empty and Users, set to the written names, is
    // empty too.
    ASSERT_FALSE(list->Write()) << LogText();
    EXPECT_EQ(ReadFileText(ListPath()), "");
    EXPECT_EQ(list->Users, std::vector<std::string>{});
  }
}

TEST_F(ListTest, ListedNameAddedAgainIsWrittenOnceWithTheAddUserSource) {
  // The same name twice, the second padded with spaces; both must reduce to one entry.
  SetList(me_.Username + "\n  " + me_.Username + "  \n");
  SetMyKeys(kEdKey);
  auto list = NewList();
  auto [ref, err] = list->AddUser(&me_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(ref->valid);
  EXPECT_EQ(list->UserRefs->at(me_.Username), ref) << "the invoking-user check replaces the listed one";
  ASSERT_FALSE(list->Write()) << LogText();
  // The source comment is the key file that AddUser read.
  EXPECT_EQ(ReadFileText(ListPath()), "# " + MyKeyFile() + "\n" + me_.Username + "\n");
}

TEST_F(ListTest, FileFormatIsTwoLinesPerNameInByteOrder) {
  auto others = UsersWithoutKeyFile(2, me_.Username);
  if (others.size() < 2) GTEST_SKIP() << "needs two users without a key file in the user database";
  // Names out of byte order plus a name no user has; Write must drop that name and sort the rest
  // with the running user.
  SetList("tf-absent-user\n" + others[1].Username + "\n" + others[0].Username + "\n");
  SetMyKeys(kEdKey);
  auto list = NewList();
  // AddUser returns a pair; .second is its error.
  ASSERT_FALSE(list->AddUser(&me_).second);
  ASSERT_FALSE(list->Write()) << LogText();
  // A listed user without a key file is written with the path it would have.
  EXPECT_EQ(ReadFileText(ListPath()),
            ListText({{me_.Username, MyKeyFile()},
                      {others[0].Username, JoinPath(others[0].HomeDir, ".ssh/authorized_keys")},
                      {others[1].Username, JoinPath(others[1].HomeDir, ".ssh/authorized_keys")}}));
  // Written files read back as their names.
  auto again = NewList();
  // Write sets Users to the names it wrote, so reading the file again must give the same list.
  EXPECT_EQ(again->Users, list->Users);
}

TEST_F(ListTest, EmptyListGivesAnEmptyFileAndItsDirectories) {
  // Two directories that do not exist yet, which Write must create.
  cfg_->ExemptUserFile = Path("a/b/tallowfen.lst");
  auto list = NewList();
  ASSERT_FALSE(list->Users);
  ASSERT_FALSE(list->Write()) << LogText();
  EXPECT_EQ(ReadFileText(ListPath()), "");
  // New directories get 0755, and a new list gets 0644, the mode adoptModeAndOwner gives a file
  // that did not exist.
  EXPECT_EQ(ModeOf(Path("a")), 0755);
  EXPECT_EQ(ModeOf(Path("a/b")), 0755);
  EXPECT_EQ(ModeOf(ListPath()), 0644);
  EXPECT_EQ(Strays(), std::vector<std::string>{});
}

TEST_F(ListTest, ExistingFileKeepsModeAndOwner) {
  // A mode other than the default 0644, so that keeping it is visible.
  SetList("tf-absent-user\n", 0600);
  if (::geteuid() == 0) {
    // Only root can give the file another owner; other users test with their own ownership.
    ASSERT_EQ(::chown(ListPath().c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(ListPath().c_str(), &before), 0);
  SetMyKeys(kEdKey);
  auto list = NewList();
  ASSERT_FALSE(list->AddUser(&me_).second);
  ASSERT_FALSE(list->Write()) << LogText();
  struct stat after {};
  ASSERT_EQ(::stat(ListPath().c_str(), &after), 0);
  // The old file's mode was set on the temporary before it was renamed into place.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(ReadFileText(ListPath()), "# " + MyKeyFile() + "\n" + me_.Username + "\n");
}

TEST_F(ListTest, KeysCommandWhenThereIsNoKeyFile) {
  // Each script is a small shell program written to the private directory with mode 0755.
  const std::string ok = Script("getkeys-ok", "echo 'ssh-ed25519 AAAAC3 from-command'");
  const std::string failing = Script("getkeys-fail", "echo 'ssh-ed25519 AAAAC3 from-command'; echo oops >&2; exit 1");
  const std::string rsa = Script("getkeys-rsa", "echo 'ssh-rsa AAAAB3 from-command'");
  const std::string stderrOnly = Script("getkeys-stderr", "echo 'ssh-ed25519 AAAAC3 from-command' >&2");
  // exec makes sleep itself the started process rather than a child of the shell.
  const std::string slow = Script("getkeys-slow", "exec sleep 30");
  // Prints an allowed key, then 20000000 zero bytes, so the output goes past the limit after a
  // valid key has already come out.
  const std::string flood = Script("getkeys-flood", "echo 'ssh-ed25519 AAAAC3 first'; exec head -c 20000000 /dev/zero");
  // Passes only with the user name as the single argument and nothing of
  // our environment.
  const std::string strict = Script("getkeys-strict", "[ $# = 1 ] && [ \"$1\" = '" + me_.Username +
                                                          "' ] && [ -z \"${TF_LEAK-}\" ] && [ \"$(pwd)\" = / ] && "
                                                          "echo 'ssh-ed25519 AAAAC3 strict'");
  const std::string missing = Path("no-such-getkeys");
  ::setenv("TF_LEAK", "1", 1);

  struct Case {
    const char* name;
    std::string cmd;
    std::string_view keyFile;  // written when not empty
    bool valid;
    bool hasAuthKeys;
    std::string warning;  // part of the expected warning; empty: none
    const char* notLogged = nullptr;
    std::chrono::milliseconds timeout = 60s;
  };
  // Across these cases, only standard output counts, a failing status still keeps a printed key
  // but warns, the whole command string is one path, and an existing key file means the command is
  // not used.
  const Case cases[] = {
      {"prints an allowed key", ok, "", true, true, ""},
      {"arguments, environment, directory", strict, "", true, true, ""},
      {"prints an allowed key, then fails", failing, "", true, true,
       "ExemptionList.AddUser: Error when running AuthorizedKeysCommand '" + failing + "': exit status 1"},
      {"prints only a key of another type", rsa, "", false, true, ""},
      {"prints the key on standard error", stderrOnly, "", false, true, ""},
      {"missing program", missing, "", false, false,
       "ExemptionList.AddUser: AuthorizedKeysCommand program '" + missing + "' does not exist."},
      {"path with an argument is one missing path", ok + " --all", "", false, false,
       "ExemptionList.AddUser: AuthorizedKeysCommand program '" + ok + " --all' does not exist."},
      {"runs past its time limit", slow, "", false, true,
       "ExemptionList.AddUser: Error when running AuthorizedKeysCommand '" + slow + "': timed out", nullptr, 300ms},
      {"output over the limit is dropped", flood, "", false, true,
       "ExemptionList.AddUser: Error when running AuthorizedKeysCommand '" + flood + "': output larger than the limit",
       "AAAAC3 first"},
      {"not run when the key file exists", ok, kRsaKey, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger per case, so warnings from earlier cases are not counted.
    log_ = std::make_shared<MemoryLogger>();
    std::filesystem::remove_all(Path("etc"));
    // Removes the home, so no key file exists unless the case writes one.
    std::filesystem::remove_all(me_.HomeDir);
    if (!c.keyFile.empty()) SetMyKeys(c.keyFile);
    cfg_->KeysCmd = c.cmd;
    auto list = NewList();
    // Only the slow case shortens the time limit, to 300ms.
    list->KeysCmdTimeout = c.timeout;
    auto [ref, err] = list->AddUser(&me_);
    ASSERT_FALSE(err) << err.Message() << "\n" << LogText();
    EXPECT_EQ(ref->valid, c.valid) << LogText();
    EXPECT_EQ(ref->hasAuthKeys, c.hasAuthKeys);
    // hasAuthKeyFile follows only whether a key file was written; the command never sets it.
    EXPECT_EQ(ref->hasAuthKeyFile, !c.keyFile.empty());
    if (c.warning.empty()) {
      EXPECT_FALSE(LoggedAtLeast(Level::Warning)) << LogText();
    } else {
      EXPECT_TRUE(Logged(Level::Warning, c.warning)) << LogText();
    }
    if (c.notLogged) {
      // In the flood case, the key printed before the excess must not appear even at debug level:
      // output over the limit is dropped whole.
      EXPECT_FALSE(Logged(Level::Debug, c.notLogged)) << LogText();
    }
    ASSERT_FALSE(list->Write()) << LogText();
    // A user made valid by the command is written with a "via command" source, as Write builds it
    // when hasAuthKeys is set without a key file and KeysCmd is set.
    EXPECT_EQ(ReadFileText(ListPath()),
              c.valid ? "# via command '" + c.cmd + " " + me_.Username + "'\n" + me_.Username + "\n" : "");
  }
  ::unsetenv("TF_LEAK");
}

// Only the keys command's path is canonicalized, in the shared configuration,
// and the written source uses the canonical form.
TEST_F(ListTest, KeysCommandPathIsCanonicalizedInTheConfiguration) {
  Script("getkeys", "echo 'ssh-ed25519 AAAAC3 c'");
  // A path with "./" and "sub/.." parts; the test expects cfg_ itself to hold Path("getkeys")
  // afterwards.
  cfg_->KeysCmd = Path("./sub/../getkeys");
  auto list = NewList();
  auto [ref, err] = list->AddUser(&me_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(ref->valid) << LogText();
  EXPECT_EQ(cfg_->KeysCmd, Path("getkeys"));
  ASSERT_FALSE(list->Write());
  EXPECT_EQ(ReadFileText(ListPath()),
            "# via command '" + Path("getkeys") + " " + me_.Username + "'\n" + me_.Username + "\n");
}

// Key files that must not be read whole, or at all: both checks fail on them
// without waiting.
TEST_F(ListTest, SpecialAndOversizedKeyFilesAreReadErrors) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool fails;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"sparse file over the limit",
       [](const std::string& p) {
         Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
         ASSERT_TRUE(fd.Valid());
         // ftruncate sets the size one byte over kMaxReadSize without writing data, so only a size
         // check can reject the file quickly.
         ASSERT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(kMaxReadSize) + 1), 0);
       },
       true},
      {"file of exactly the limit",
       [](const std::string& p) {
         Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
         ASSERT_TRUE(fd.Valid());
         // Exactly kMaxReadSize must pass, so the limit is inclusive.
         ASSERT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(kMaxReadSize)), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    for (bool listed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (listed ? ", listed user" : ", invoking user"));
      log_ = std::make_shared<MemoryLogger>();
      std::filesystem::remove_all(Path("etc"));
      std::filesystem::remove_all(me_.HomeDir);
      ASSERT_FALSE(MakeDirs(me_.HomeDir + "/.ssh", 0700));
      const std::string keys = MyKeyFile();
      c.make(keys);
      // For a listed user, the absolute path makes Read check the test home's file; otherwise
      // AddUser uses the relative default under me_'s home.
      cfg_->AuthKeyFile = listed ? keys : ".ssh/authorized_keys";
      if (listed) SetList(me_.Username + "\n");

      // Runs on another thread, so a read blocked on the FIFO cannot hang the test past
      // kHangGuard.
      auto run = std::async(std::launch::async, [&]() -> Error {
        auto [list, err] = NewExemptionList(cfg_, log_);
        // For a listed user, the error comes from the Read inside NewExemptionList; otherwise
        // AddUser makes the check.
        if (err || listed) return err;
        return list->AddUser(&me_).second;
      });
      if (run.wait_for(kHangGuard) != std::future_status::ready) {
        // Let a reader blocked on the FIFO go before failing.
        Fd w(::open(keys.c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "the check waited on the key file";
      }
      Error err = run.get();
      if (!c.fails) {
        EXPECT_FALSE(err) << err.Message();
        continue;
      }
      ASSERT_TRUE(err) << LogText();
      // The error must name the key file it failed on.
      EXPECT_NE(err.Message().find(keys), std::string::npos) << err.Message();
      EXPECT_TRUE(Logged(Level::Err, listed ? "ExemptionList.Read: Received error when opening/reading user '"
                                            : "ExemptionList.AddUser: Received error when attempting to read"))
          << LogText();
    }
  }
}

TEST_F(ListTest, FailedAddUserAddsNoName) {
  ASSERT_FALSE(MakeDirs(me_.HomeDir + "/.ssh", 0700));
  // A FIFO as the key file makes AddUser fail.
  ASSERT_EQ(::mkfifo(MyKeyFile().c_str(), 0600), 0);
  SetList("tf-absent-user\n");
  auto list = NewList();
  auto [ref, err] = list->AddUser(&me_);
  ASSERT_TRUE(err);
  ASSERT_NE(ref, nullptr) << "the record comes back also with an error";
  EXPECT_EQ(ref->uname, me_.Username);
  EXPECT_FALSE(ref->valid);
  // The failed add leaves Users and UserRefs as they were read.
  EXPECT_EQ(list->Users, std::vector<std::string>{"tf-absent-user"});
  EXPECT_FALSE(list->UserRefs->contains(me_.Username));
}

TEST_F(ListTest, ShortWritesAreContinued) {
  SetMyKeys(kEdKey);
  SetList("# older\n" + me_.Username + "\n");
  auto list = NewList();
  ASSERT_FALSE(list->AddUser(&me_).second);
  int calls = 0;
  // WriteCall replaces write(2) inside writeFully; capping each call at 3 bytes forces many short
  // counts.
  list->WriteCall = [&](int fd, const void* buf, std::size_t n) {
    ++calls;
    return ::write(fd, buf, std::min<std::size_t>(n, 3));
  };
  ASSERT_FALSE(list->Write()) << LogText();
  // The record is tens of bytes long, so more than three calls shows writeFully continued after
  // short counts.
  EXPECT_GT(calls, 3);
  EXPECT_EQ(ReadFileText(ListPath()), "# " + MyKeyFile() + "\n" + me_.Username + "\n");
  // The rename succeeded and no temporary was left behind.
  EXPECT_EQ(Strays(), std::vector<std::string>{});
}

TEST_F(ListTest, FailedWriteLeavesTheOldFileWhole) {
  struct Case {
    const char* name;
    // Given the call number, from 0: the count to write, or -1 for ENOSPC.
    std::function<long(int)> plan;
    std::string reason;
  };
  // ENOSPC on the first call; six 2-byte writes and then ENOSPC partway through the block; two
  // 4-byte writes and then 0, which writeFully reports as "short write" instead of looping.
  const Case cases[] = {
      {"no space at once", [](int) { return -1L; }, std::strerror(ENOSPC)},
      {"short counts, then no space half-way", [](int call) { return call < 6 ? 2L : -1L; }, std::strerror(ENOSPC)},
      {"no progress", [](int call) { return call < 2 ? 4L : 0L; }, "short write"},
  };
  // Mode 0640 and this text must survive unchanged, because every failure happens before the
  // rename.
  const std::string old = "# written by an older run\n" + me_.Username + "\n# x\ntf-other\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<MemoryLogger>();
    SetMyKeys(kEdKey);
    SetList(old, 0640);
    auto list = NewList();
    ASSERT_FALSE(list->AddUser(&me_).second);
    int call = 0;
    list->WriteCall = [&](int fd, const void* buf, std::size_t n) -> ssize_t {
      long want = c.plan(call++);
      if (want < 0) {
        errno = ENOSPC;
        return -1;
      }
      // A count of 0 with nothing written, which writeFully treats as an error.
      if (want == 0) return 0;
      return ::write(fd, buf, std::min<std::size_t>(n, static_cast<std::size_t>(want)));
    };
    Error err = list->Write();
    ASSERT_TRUE(err) << LogText();
    EXPECT_NE(err.Message().find(c.reason), std::string::npos) << err.Message();
    EXPECT_TRUE(Logged(Level::Err, "ExemptionList.Write: Received error when writing user '")) << LogText();
    EXPECT_EQ(ReadFileText(ListPath()), old);
    EXPECT_EQ(ModeOf(ListPath()), 0640);
    // The TempFile destructor removed the temporary that was not renamed.
    EXPECT_EQ(Strays(), std::vector<std::string>{});
  }
}

// Another run's lock, held on an open file description of our own.
class ForeignLock {
 public:
  // Opens its own file description, so this flock conflicts with Write's lock even within one
  // process.
  explicit ForeignLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    locked_ = fd_.Valid() && ::flock(fd_.Get(), LOCK_EX) == 0;
  }
  bool Locked() const { return locked_; }
  // Unlocks so the waiting Write can take the lock; the descriptor stays open until destruction.
  void Release() {
    ::flock(fd_.Get(), LOCK_UN);
    locked_ = false;
  }

 private:
  Fd fd_;
  bool locked_ = false;
};

class LockTest : public ListTest {
 protected:
  // Waits until Write has begun to wait for the lock.
  void AwaitLockAttempt() {
    // Polls every 10ms, up to kHangGuard, for the debug message Write logs before it waits on the
    // lock.
    const std::string part = "ExemptionList.Write: Opening exclusive file lock for file '" + ListPath() + "'";
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!Logged(Level::Debug, part)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "Write never tried to lock";
      std::this_thread::sleep_for(10ms);
    }
  }
  bool Granted() const { return Logged(Level::Debug, "ExemptionList.Write: Exclusive file lock granted for file"); }
};

TEST_F(LockTest, WriteWaitsForAnotherHolder) {
  const std::string old = "# older\ntf-old-name\n";
  SetList(old);
  SetMyKeys(kEdKey);
  auto list = NewList();
  ASSERT_FALSE(list->AddUser(&me_).second);
  ForeignLock other(ListPath());
  ASSERT_TRUE(other.Locked());

  auto write = std::async(std::launch::async, [&] { return list->Write(); });
  AwaitLockAttempt();
  // Another 300ms shows that Write is blocked, not merely slow to start.
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(write.wait_for(0s), std::future_status::ready) << "Write went ahead under another's lock";
  EXPECT_FALSE(Granted());
  EXPECT_EQ(ReadFileText(ListPath()), old);

  // Releasing the lock lets the blocked Write take it and finish.
  other.Release();
  ASSERT_EQ(write.wait_for(kHangGuard), std::future_status::ready);
  Error err = write.get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Granted());
  // tf-old-name was removed by nobody: it is not a user, so this run drops it.
  EXPECT_EQ(ReadFileText(ListPath()), "# " + MyKeyFile() + "\n" + me_.Username + "\n");
}

TEST_F(LockTest, WriteGivesUpWhenTheLockStaysTaken) {
  const std::string old = "# older\ntf-old-name\n";
  SetList(old);
  SetMyKeys(kEdKey);
  auto list = NewList();
  ASSERT_FALSE(list->AddUser(&me_).second);
  // Write should give up after 300ms of waiting.
  list->LockWaitLimit = 300ms;
  ForeignLock other(ListPath());
  ASSERT_TRUE(other.Locked());

  auto write = std::async(std::launch::async, [&] { return list->Write(); });
  // If Write hangs, releases the lock first so the Write can end and the future can be destroyed.
  if (write.wait_for(kHangGuard) != std::future_status::ready) {
    other.Release();
    FAIL() << "Write did not give up";
  }
  Error err = write.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(ListPath()), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("another process holds its lock"), std::string::npos) << err.Message();
  EXPECT_TRUE(Logged(Level::Err, "ExemptionList.Write: Received error when opening exclusive file lock for file '" +
                                     ListPath() + "'"))
      << LogText();
  EXPECT_EQ(ReadFileText(ListPath()), old);
  EXPECT_EQ(Strays(), std::vector<std::string>{});
}

// A run that held the lock replaced the file by a rename; the waiting Write
// must merge with and replace the new file, not the one it opened.
TEST_F(LockTest, FileReplacedWhileWaitingIsLockedAgain) {
  SetList("# older\ntf-old-name\n");
  SetMyKeys(kEdKey);
  auto list = NewList();
  ASSERT_FALSE(list->AddUser(&me_).second);
  ForeignLock other(ListPath());
  ASSERT_TRUE(other.Locked());

  auto write = std::async(std::launch::async, [&] { return list->Write(); });
  AwaitLockAttempt();
  const std::string next = Path("etc/next");
  WriteFileText(next, "# /src/tf-new-name\ntf-new-name\n");
  // A file is renamed over the list while Write waits, as a run holding the lock would do, so
  // Write's open descriptor now refers to the old file.
  ASSERT_EQ(::rename(next.c_str(), ListPath().c_str()), 0);
  other.Release();

  ASSERT_EQ(write.wait_for(kHangGuard), std::future_status::ready);
  Error err = write.get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Logged(Level::Debug, "was replaced while waiting for its lock")) << LogText();
  // Merged with the new file: tf-new-name, added by the other run, is kept with its source, and
  // tf-old-name is gone.
  EXPECT_EQ(ReadFileText(ListPath()), ListText({{me_.Username, MyKeyFile()}, {"tf-new-name", "/src/tf-new-name"}}));
}

// Write merges three views: the file as this run read it, the file as it is
// when the lock is granted (another run may have written meanwhile), and this
// run's verdicts.
TEST_F(ListTest, WriteMergesWithRunsThatWroteSinceTheRead) {
  auto others = UsersWithoutKeyFile(2, me_.Username);
  if (others.size() < 2) GTEST_SKIP() << "needs two users without a key file in the user database";
  const std::string me = me_.Username, u1 = others[0].Username, u2 = others[1].Username;
  std::map<std::string, std::string> source{
      {me, MyKeyFile()},
      {u1, JoinPath(others[0].HomeDir, ".ssh/authorized_keys")},
      {u2, JoinPath(others[1].HomeDir, ".ssh/authorized_keys")},
      {"tf-other-run", "/src/tf-other-run"},
  };
  // Gives each name the source /src/<name>; a kept name from another run shows that source in the
  // written file.
  auto file = [&](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += "# /src/" + n + "\n" + n + "\n";
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> read;     // the file when this run read it
    std::vector<std::string> current;  // the file another run left before Write
    bool meValid;
    std::vector<std::string> want;
  };
  // Write keeps a name it holds if this run added it, if it was not in the read file, or if it is
  // still in the current file; it keeps a current name that was neither judged nor read. First
  // case: u1 was read, is absent now and not added, so it goes; tf-other-run is new, so it stays.
  const Case cases[] = {
      {"another run's addition is kept, its removal stands", {u1, u2}, {u2, "tf-other-run"}, true,
       {me, u2, "tf-other-run"}},
      {"the invoking user's valid verdict wins over a removal", {me, u1}, {u1}, true, {me, u1}},
      {"the invoking user's invalid verdict wins over an addition", {u1}, {me, u1}, false, {u1}},
      {"a name judged invalid stays out", {u1, "tf-absent-user"}, {u1, "tf-absent-user"}, true, {me, u1}},
      {"nothing changed meanwhile", {u1, u2}, {u1, u2}, false, {u1, u2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetList(file(c.read));
    SetMyKeys(c.meValid ? kEdKey : kRsaKey);
    auto list = NewList();
    auto [ref, err] = list->AddUser(&me_);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(ref->valid, c.meValid);
    // Rewrites the file between AddUser and Write, as another run writing meanwhile would.
    SetList(file(c.current));
    ASSERT_FALSE(list->Write()) << LogText();

    std::map<std::string, std::string> want;
    // Names this run judged get their key file paths; the foreign name keeps its /src/ source from
    // the current file.
    for (const auto& n : c.want) want[n] = source.at(n);
    EXPECT_EQ(ReadFileText(ListPath()), ListText(want));
    std::vector<std::string> names = NamesIn(*ReadFileText(ListPath()));
    // Write sets Users to exactly the names it wrote, in file order.
    EXPECT_EQ(list->Users, names) << "the list in memory matches the file";
  }
}

}  // namespace
}  // namespace tf::exemption
