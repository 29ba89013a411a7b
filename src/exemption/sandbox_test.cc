// The exemption list against a real user database with users of its own.
// These tests add and delete users and write below /etc, /home and
// /usr/local/bin, so they run only inside the end-to-end sandbox
// (TF_SANDBOX=1, as root, with private /etc, /home and /usr/local/bin).

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/users.h"
#include "conf/test_support.h"
#include "exemption/exemption_list.h"
#include "exemption/user_directory.h"

namespace tf::exemption {
namespace {

using conf::testing::ReadFileText;

constexpr std::string_view kEdKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHNhbmRib3g= test\n";
constexpr std::string_view kRsaKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC test\n";
// Text that must never reach a log: it sits in files the user may not read.
constexpr std::string_view kSecret = "TFSECRETKEYMATERIAL";

void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void WriteFile(const std::string& path, std::string_view text, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
}

// Non-empty lines of an error message, as a set: ErrorList members come in
// completion order.
std::multiset<std::string> Lines(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

class SandboxList : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("TF_SANDBOX");
    if (!sandbox || std::string_view(sandbox) != "1") GTEST_SKIP() << "runs only in the sandbox (TF_SANDBOX=1)";
    ASSERT_EQ(::geteuid(), 0u) << "the sandbox runs as root";
    ::umask(022);
    cfg_ = std::make_shared<conf::TallowfenConf>(conf::DefaultTallowfenConf());
    cfg_->ValidKeyTypes = std::vector<std::string>{"ed25519"};
    std::filesystem::remove_all("/etc/quillmere");
    log_ = std::make_shared<MemoryLogger>();
  }

  const std::string& ListPath() const { return cfg_->ExemptUserFile; }

  // A user made by useradd, with a home under /home and a group of its own.
  UserRecord MakeUser(const std::string& name, const std::string& extra = "") {
    std::system(("userdel -r " + name + " >/dev/null 2>&1").c_str());
    Shell("useradd --create-home --home-dir /home/" + name + " --user-group " + extra + " " + name);
    auto u = LookupUserName(name);
    EXPECT_TRUE(u && *u) << name;
    return u && *u ? **u : UserRecord{};
  }
  // The user's ~/.ssh, owned by the user.
  std::string SshDir(const UserRecord& u) {
    uid_t uid = 0;
    gid_t gid = 0;
    EXPECT_TRUE(RecordIds(u, uid, gid));
    std::string dir = u.HomeDir + "/.ssh";
    ::mkdir(dir.c_str(), 0700);
    EXPECT_EQ(::chown(dir.c_str(), uid, gid), 0);
    return dir;
  }
  void GiveKeys(const UserRecord& u, std::string_view text) {
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(RecordIds(u, uid, gid));
    WriteFile(SshDir(u) + "/authorized_keys", text, 0600, uid, gid);
  }
  void SetList(const std::string& text) {
    ASSERT_FALSE(MakeDirs(ParentDir(ListPath()), 0755));
    WriteFile(ListPath(), text, 0644);
  }
  bool Logged(Level level, std::string_view part) const {
    for (const auto& e : log_->Entries())
      if (e.level == level && e.message.find(part) != std::string::npos) return true;
    return false;
  }
  bool LogHolds(std::string_view part) const {
    for (const auto& e : log_->Entries())
      if (e.message.find(part) != std::string::npos) return true;
    return false;
  }
  std::string LogText() const {
    std::string d = log_->Dump();
    if (d.size() > 8192) d = d.substr(0, 8192) + "\n[...]";
    return d;
  }

  std::shared_ptr<conf::TallowfenConf> cfg_;
  std::shared_ptr<MemoryLogger> log_;
};

TEST_F(SandboxList, UserDeletedFromTheDatabaseIsDroppedOnWrite) {
  MakeUser("tfgone");
  UserRecord keep = MakeUser("tfkeep");
  GiveKeys(keep, kEdKey);
  SetList("tfgone\ntfkeep\n");
  Shell("userdel -r tfgone");

  auto [list, err] = NewExemptionList(cfg_, log_);
  ASSERT_FALSE(err) << err.Message() << "\n" << LogText();
  EXPECT_EQ(list->Users, (std::vector<std::string>{"tfgone", "tfkeep"}));
  EXPECT_FALSE(list->UserRefs->at("tfgone")->valid);
  EXPECT_TRUE(list->UserRefs->at("tfkeep")->valid);
  EXPECT_TRUE(log_->Has(Level::Warning,
                        "ExemptionList.Read: User 'tfgone' is in exemption list but does not exist. It will be "
                        "trimmed on next Write."))
      << LogText();
  ASSERT_FALSE(list->Write()) << LogText();
  EXPECT_EQ(ReadFileText(ListPath()), "# /home/tfkeep/.ssh/authorized_keys\ntfkeep\n");
}

// A key file that cannot be read fails the whole read; every failing name
// contributes one line, and the other names are still checked.
TEST_F(SandboxList, UnreadableKeyFilesReachTheCallerAsOneErrorList) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    std::vector<std::string> fine;
  };
  const Case cases[] = {
      {"one of three fails", {"tfdira"}, {"tfoka", "tfokb"}},
      {"two fail", {"tfdira", "tfdirb"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<MemoryLogger>();
    std::string file;
    std::multiset<std::string> want;
    for (const auto& n : c.failing) {
      UserRecord u = MakeUser(n);
      // A directory where the key file belongs.
      ASSERT_EQ(::mkdir((SshDir(u) + "/authorized_keys").c_str(), 0755), 0);
      want.insert("read /home/" + n + "/.ssh/authorized_keys: not a regular file");
      file += n + "\n";
    }
    for (const auto& n : c.fine) {
      GiveKeys(MakeUser(n), kEdKey);
      file += n + "\n";
    }
    SetList(file);

    auto [list, err] = NewExemptionList(cfg_, log_);
    ASSERT_TRUE(err) << LogText();
    EXPECT_EQ(Lines(err.Message()), want) << err.Message();
    EXPECT_TRUE(Logged(Level::Err, "NewExemptionList: Received error when reading exemption list")) << LogText();
    EXPECT_EQ(list->Users->size(), c.failing.size() + c.fine.size());
    EXPECT_EQ(list->UserRefs->size(), c.failing.size() + c.fine.size());
    for (const auto& n : c.fine) EXPECT_TRUE(list->UserRefs->at(n)->valid) << n;

    Error again = list->Read();
    EXPECT_EQ(Lines(again.Message()), want);
  }
}

// Key files are read with their owner's rights: a link or a group grant must
// not let the check read what the user could not. Nothing of such a file may
// reach the log, whose reader is the invoking user.
TEST_F(SandboxList, KeyFilesAreReadWithTheOwnersRights) {
  ASSERT_FALSE(MakeDirs("/run/tfsecret", 0755));
  const std::string rootOnly = "/run/tfsecret/root-only";
  WriteFile(rootOnly, "ssh-ed25519 " + std::string(kSecret) + " root\n", 0600);
  Shell("getent group tfkeys >/dev/null || groupadd tfkeys");
  const std::string groupOnly = "/run/tfsecret/group-only";
  WriteFile(groupOnly, "ssh-ed25519 " + std::string(kSecret) + " group\n", 0640, 0, 0);
  Shell("chgrp tfkeys " + groupOnly);
  const group* keysGroup = ::getgrnam("tfkeys");
  ASSERT_NE(keysGroup, nullptr);
  const gid_t keysGid = keysGroup->gr_gid;
  std::string shadowFirst = ReadFileText("/etc/shadow").value_or("");
  shadowFirst = shadowFirst.substr(0, shadowFirst.find('\n'));
  ASSERT_FALSE(shadowFirst.empty());

  struct Case {
    const char* name;
    std::string target;
    bool link;
    bool invokingReads;  // the caller's ids include the supplementary groups
  };
  const Case cases[] = {
      {"link to /etc/shadow", "/etc/shadow", true, false},
      {"link to a root-only file", rootOnly, true, false},
      {"file readable through a supplementary group", groupOnly, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<MemoryLogger>();
    UserRecord u = MakeUser("tfpeek", "--groups tfkeys");
    const std::string keys = SshDir(u) + "/authorized_keys";
    if (c.link) {
      ASSERT_EQ(::symlink(c.target.c_str(), keys.c_str()), 0);
    } else {
      Shell("cp -p " + c.target + " " + keys);
    }

    // Listed user: uid and gid of the user, no groups - neither the user's
    // nor those of the caller, who here is in the group that may read.
    SetList("tfpeek\n");
    ASSERT_EQ(::setgroups(1, &keysGid), 0);
    auto [list, err] = NewExemptionList(cfg_, log_);
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_TRUE(err) << LogText();
    EXPECT_EQ(err.Message(), "open " + keys + ": Permission denied");
    EXPECT_FALSE(LogHolds(kSecret)) << LogText();
    EXPECT_FALSE(LogHolds(shadowFirst)) << LogText();

    // Invoking user: a child with the ids of a setuid-root run by the user.
    std::filesystem::remove(ListPath());
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFds[0]);
      uid_t uid = 0;
      gid_t gid = 0;
      RecordIds(u, uid, gid);
      std::string report = "setup failed";
      if (::initgroups(u.Username.c_str(), gid) == 0 && ::setresgid(gid, gid, gid) == 0 &&
          ::setresuid(uid, 0, 0) == 0) {
        auto childLog = std::make_shared<MemoryLogger>();
        auto [l, e] = NewExemptionList(cfg_, childLog);
        auto [ref, addErr] = l->AddUser(&u);
        report = addErr ? "error: " + addErr.Message() : std::string("valid: ") + (ref->valid ? "true" : "false");
        for (const auto& entry : childLog->Entries())
          if (entry.message.find(kSecret) != std::string::npos || entry.message.find(shadowFirst) != std::string::npos)
            report += " (leaked into the log)";
      }
      ssize_t ignored = ::write(pipeFds[1], report.data(), report.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(report, c.invokingReads ? "valid: true" : "error: open " + keys + ": Permission denied");
  }
}

// Names that cannot be user names never reach the user database (a huge one
// kills some of its modules): they are absent users, with either directory.
TEST_F(SandboxList, HugeAndControlCharacterNamesAreAbsentUsers) {
  GiveKeys(MakeUser("tfreal"), kEdKey);
  const std::string huge(10 << 20, 'a');
  const std::vector<std::string> odd{huge, "tf\x01" "ctl", "tf\x1b[31mred", "tf\x7f" "del"};
  std::string file = "tfreal\n";
  for (const auto& n : odd) file += n + "\n";
  for (std::size_t threshold : {std::size_t{0}, std::size_t{100000}}) {
    SCOPED_TRACE(threshold == 0 ? "snapshot" : "single look-ups");
    log_ = std::make_shared<MemoryLogger>();
    SetList(file);
    auto [list, err] = NewExemptionList(cfg_, log_);
    ASSERT_FALSE(err) << err.Message();
    list->SnapshotThreshold = threshold;
    ASSERT_FALSE(list->Read());
    ASSERT_EQ(list->Users->size(), odd.size() + 1);
    for (const auto& n : odd) {
      SCOPED_TRACE(n.size());
      ASSERT_TRUE(list->UserRefs->contains(n));
      EXPECT_FALSE(list->UserRefs->at(n)->valid);
      EXPECT_TRUE(log_->Has(Level::Warning, "ExemptionList.Read: User '" + n +
                                                "' is in exemption list but does not exist. It will be trimmed on "
                                                "next Write."));
    }
    ASSERT_FALSE(list->Write());
    EXPECT_EQ(ReadFileText(ListPath()), "# /home/tfreal/.ssh/authorized_keys\ntfreal\n");
  }
}

// With a few hundred users, the snapshot of the database and single look-ups
// must give the same verdicts and the same errors.
TEST_F(SandboxList, SnapshotAndSingleLookupsGiveTheSameVerdicts) {
  constexpr int kUsers = 300;
  std::string passwd, file;
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "tfbulk" + std::to_string(i);
    const int id = 30000 + i;
    const std::string home = "/home/" + name;
    passwd += name + ":x:" + std::to_string(id) + ":" + std::to_string(id) + "::" + home + ":/bin/sh\n";
    file += name + "\n";
    switch (i % 4) {
      case 0:
      case 1:
        std::filesystem::create_directories(home + "/.ssh");
        WriteFile(home + "/.ssh/authorized_keys", i % 4 == 0 ? kEdKey : kRsaKey, 0644, id, id);
        break;
      case 2:
        break;  // no key file at all
      case 3:
        std::filesystem::create_directories(home + "/.ssh/authorized_keys");
        break;
    }
  }
  {
    std::ofstream out("/etc/passwd", std::ios::app);
    out << passwd;
  }
  for (int i = 0; i < 10; ++i) file += "tfnobody" + std::to_string(i) + "\n";
  file += "tf\x01implausible\n";
  file += "tfbulk1 #remark\n";
  SetList(file);

  struct Outcome {
    std::map<std::string, std::string> refs;
    std::multiset<std::string> errors;
  };
  auto read = [&](std::size_t threshold) {
    auto [list, err] = NewExemptionList(cfg_, log_);
    list->SnapshotThreshold = threshold;
    Error e = list->Read();
    Outcome o;
    o.errors = Lines(e.Message());
    for (const auto& [name, ref] : *list->UserRefs)
      o.refs[name] = Format("%v %v %v %v", ref->valid, ref->hasAuthKeyFile, ref->hasAuthKeys, ref->authKeyFile);
    return o;
  };
  Outcome snapshot = read(0);
  Outcome single = read(100000);
  EXPECT_EQ(snapshot.refs, single.refs);
  EXPECT_EQ(snapshot.errors, single.errors);

  // And both are right.
  ASSERT_EQ(single.refs.size(), kUsers + 12u);
  EXPECT_EQ(single.errors.size(), kUsers / 4u);
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "tfbulk" + std::to_string(i);
    const std::string path = "/home/" + name + "/.ssh/authorized_keys";
    const char* want[] = {"true true false ", "false true false ", "true false false ", "true true false "};
    EXPECT_EQ(single.refs[name], want[i % 4] + path) << name;
  }
  for (const std::string n : {"tfnobody0", "tf\x01implausible", "tfbulk1 #remark"})
    EXPECT_EQ(single.refs[n], "false false false .ssh/authorized_keys") << n;

  // The directory itself: every name found the same way.
  UserDirectory snap = UserDirectory::Snapshot();
  ASSERT_TRUE(snap.HasSnapshot());
  UserDirectory per = UserDirectory::PerName();
  for (const auto& [name, ref] : single.refs) {
    SCOPED_TRACE(name);
    auto a = snap.Find(name);
    auto b = per.Find(name);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->has_value(), b->has_value());
    if (*a) {
      EXPECT_EQ(Format("%#v", **a), Format("%#v", **b));
    }
  }
}

// The example run: alice gets her key from the keys command, bob has a key
// file, dave does not exist.
TEST_F(SandboxList, WorkedExample) {
  MakeUser("alice");
  GiveKeys(MakeUser("bob"), kEdKey);
  std::system("userdel -r dave >/dev/null 2>&1");
  struct statfs fs {};
  if (::statfs("/usr/local/bin", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "needs a private /usr/local/bin (a tmpfs mounted by the sandbox script)";
  WriteFile("/usr/local/bin/getkeys", "#!/bin/sh\n[ \"$1\" = alice ] && printf '%s' '" + std::string(kEdKey) + "'\n",
            0755);
  cfg_->KeysCmd = "/usr/local/bin/getkeys";
  SetList("bob\ndave\n");

  auto [list, err] = NewExemptionList(cfg_, log_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(list->Read());
  EXPECT_TRUE(list->UserRefs->at("bob")->valid);
  EXPECT_FALSE(list->UserRefs->at("dave")->valid);
  auto alice = LookupUserName("alice");
  ASSERT_TRUE(alice && *alice);
  auto [ref, addErr] = list->AddUser(&**alice);
  ASSERT_FALSE(addErr) << addErr.Message() << "\n" << LogText();
  EXPECT_TRUE(ref->valid);
  EXPECT_TRUE(ref->hasAuthKeys);
  EXPECT_FALSE(ref->hasAuthKeyFile);
  ASSERT_FALSE(list->Write()) << LogText();
  EXPECT_EQ(ReadFileText(ListPath()),
            "# via command '/usr/local/bin/getkeys alice'\nalice\n# /home/bob/.ssh/authorized_keys\nbob\n");
}

}  // namespace
}  // namespace tf::exemption
