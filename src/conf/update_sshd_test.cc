/*
 * Checks UpdateSshd against real files under a per-test temporary directory. Each record comes
 * from Conf, which points the drop-in template into that directory, logs to a MemoryLogger and
 * replaces sshd reloading with a counter that returns a preset result. Tests snapshot the tree
 * with Tree before and after a call, and compare reload counts and logged messages, to show what
 * was and was not touched. Table-driven tests give each case its own row directory, and reset the
 * logger and counter for each case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/format.h"
#include "conf/conf.h"
#include "conf/test_support.h"

namespace tf::conf {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadFileText;
using testing::WriteFileText;

// The text a new drop-in for the user "alice" must hold.
constexpr std::string_view kAliceDropIn =
    "Match User alice\n\tAuthenticationMethods publickey,keyboard-interactive:pam\n";

// Positional fields: Username, Uid, Gid, Name, HomeDir.
UserRecord Alice() { return UserRecord{"alice", "1000", "1000", "Alice Liddell", "/home/alice"}; }

// Uses lstat so that the link itself is inspected, dangling or not.
bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Records whose drop-ins live under the test's directory, logging to memory,
// with a reload stand-in that counts its calls and answers as told.
class UpdateSshdTest : public testing::TempDirTest {
 protected:
  // A template that fails to compile leaves cfgTpl empty, so UpdateSshd compiles it again and
  // reports the error itself. The reload lambda captures this, so the record must not outlive the
  // fixture.
  TallowfenConf Conf(const std::string& tpl) {
    TallowfenConf c = DefaultTallowfenConf();
    c.SshdCfg = tpl;
    if (auto compiled = PathTemplate::Compile("sshdcfg", tpl)) c.cfgTpl = std::move(*compiled);
    c.log = log_;
    c.reload = [this] {
      ++reloads_;
      return reloadResult_;
    };
    return c;
  }

  // Every entry below root (by default the test directory), relative, with
  // its mode and its content or link target: equal snapshots mean nothing
  // was touched.
  std::set<std::string> Tree(const std::string& root = "") const {
    // Paths are made relative by cutting off the root's length. Modes come from lstat, so a link
    // shows its own mode rather than its target's.
    const std::string top = root.empty() ? dir_ : root;
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      std::string rel = e.path().string().substr(top.size());
      std::string line = rel + " " + std::to_string(ModeOf(e.path().string()));
      if (e.is_symlink())
        line += " -> " + std::filesystem::read_symlink(e.path()).string();
      else if (e.is_regular_file())
        line += " = " + ReadFileText(e.path().string()).value_or("?");
      out.insert(line);
    }
    return out;
  }

  // Every message UpdateSshd logs starts with this prefix, so expectations list only the rest.
  bool Logged(Level level, const std::string& text) const {
    return log_->Has(level, "TallowfenConf.UpdateSshd: " + text);
  }

  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  int reloads_ = 0;
  // By default a reload succeeds for 2 processes, which gives the "Successfully reloaded 2"
  // message.
  std::pair<int, Error> reloadResult_{2, Error()};
};

// Covers all four combinations of enabled and an existing drop-in. Existing content, even another
// user's, counts as present.
TEST_F(UpdateSshdTest, DropInFollowsTheVerdict) {
  struct Case {
    const char* what;
    bool enabled;
    std::optional<std::string> before;  // the drop-in's content beforehand
    bool changed;
    Level level;          // of the message that names the outcome
    const char* message;  // {path}: the drop-in
  } cases[] = {
      {"enabled, no drop-in", true, std::nullopt, true, Level::Debug,
       "Wrote out config '{path}' for user 'alice' successfully."},
      {"enabled, empty drop-in", true, "", false, Level::Info,
       "No changes necessary; user 'alice' has existing config '{path}' already."},
      {"enabled, foreign drop-in", true, "# kept by hand\nMatch User bob\n", false, Level::Info,
       "No changes necessary; user 'alice' has existing config '{path}' already."},
      {"disabled, drop-in", false, std::string(kAliceDropIn), true, Level::Debug,
       "Removed '{path}' for user 'alice' successfully."},
      {"disabled, no drop-in", false, std::nullopt, false, Level::Info,
       "No changes necessary; user 'alice' does not have existing config '{path}'."},
  };
  // Separate row directories keep one case's files from deciding another case's outcome.
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = Path("row" + std::to_string(row++));
    const std::string tpl = base + "/sshd_config.d/tallowfen_{{ .Username }}.conf";
    const std::string path = base + "/sshd_config.d/tallowfen_alice.conf";
    // A planted drop-in uses modes 0755 and 0644, so the checks below can show they were left
    // alone rather than reset to 0700 and 0600.
    if (c.before) {
      std::filesystem::create_directories(base + "/sshd_config.d");
      ::chmod((base + "/sshd_config.d").c_str(), 0755);
      WriteFileText(path, *c.before, 0644);
    }
    // A fresh logger per case, so Logged sees only this case's messages.
    log_ = std::make_shared<MemoryLogger>();
    reloads_ = 0;
    const UserRecord alice = Alice();

    auto [changed, err] = Conf(tpl).UpdateSshd(c.enabled, &alice);

    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(changed, c.changed);
    // A reload happens exactly when a file was created or removed.
    EXPECT_EQ(reloads_, c.changed ? 1 : 0);
    EXPECT_TRUE(
        Logged(Level::Debug, Format("Invoking with cfg path tpl '%v'. User 'alice' enabled: %v", tpl, c.enabled)))
        << log_->Dump();
    // The existence flag logged after canonizing must equal whether a drop-in was planted.
    EXPECT_TRUE(Logged(Level::Debug, Format("Path '%v' for user 'alice' exists: %v", path, c.before.has_value())))
        << log_->Dump();
    std::string message = c.message;
    message.replace(message.find("{path}"), 6, path);
    EXPECT_TRUE(Logged(c.level, message)) << log_->Dump();
    // The success message for the reload appears only when a reload ran.
    EXPECT_EQ(Logged(Level::Debug, "Successfully reloaded 2 sshd processes"), c.changed) << log_->Dump();

    if (!c.enabled) {
      EXPECT_FALSE(Exists(path));
    } else if (c.before) {
      // An existing drop-in is never rewritten or re-moded.
      EXPECT_EQ(ReadFileText(path), c.before) << "an existing drop-in is never rewritten";
      EXPECT_EQ(ModeOf(path), 0644);
      EXPECT_EQ(ModeOf(base + "/sshd_config.d"), 0755) << "an existing directory keeps its mode";
    } else {
      EXPECT_EQ(ReadFileText(path), std::string(kAliceDropIn));
      EXPECT_EQ(ModeOf(path), 0600);
      // A newly created parent directory is private, unlike the 0755 one planted for other cases.
      EXPECT_EQ(ModeOf(base + "/sshd_config.d"), 0700);
    }
    if (!c.enabled && !c.before) {
      // When nothing needed removing, not even the row directory is created.
      EXPECT_FALSE(Exists(base)) << "nothing is created for a disabled user";
    }
  }
}

// Tries three umasks, including 077 and 0. The created file and directories must come out 0600 and
// 0700 regardless, and the pre-existing 0751 base must keep its mode.
TEST_F(UpdateSshdTest, NewDropInAndDirectoriesArePrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
    SCOPED_TRACE(std::string("umask ") + octal);
    // The mask value gives each pass its own base directory.
    const std::string base = Path("umask" + std::to_string(mask));
    ASSERT_EQ(::mkdir(base.c_str(), 0751), 0);
    ::chmod(base.c_str(), 0751);
    const UserRecord alice = Alice();
    ::umask(mask);
    // Two missing levels, a and b, must both be created.
    auto [changed, err] = Conf(base + "/a/b/tallowfen_{{ .Username }}.conf").UpdateSshd(true, &alice);
    ::umask(022);

    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(changed);
    EXPECT_EQ(ReadFileText(base + "/a/b/tallowfen_alice.conf"), std::string(kAliceDropIn));
    EXPECT_EQ(ModeOf(base + "/a/b/tallowfen_alice.conf"), 0600);
    EXPECT_EQ(ModeOf(base + "/a/b"), 0700);
    EXPECT_EQ(ModeOf(base + "/a"), 0700);
    // Only directories that were missing are given 0700.
    EXPECT_EQ(ModeOf(base), 0751);
  }
}

// A null user must stop the call before any rendering, file access or reload, in both directions.
TEST_F(UpdateSshdTest, AbsentUserTouchesNothing) {
  const std::string tpl = Path("sshd_config.d/tallowfen_{{ .Username }}.conf");
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(Format("enabled %v", enabled));
    // A removal would show on the planted file, a creation in the tree.
    std::filesystem::remove_all(Path("sshd_config.d"));
    // In the disabled pass a drop-in is planted, so a stray removal would change the tree.
    if (!enabled) {
      std::filesystem::create_directories(Path("sshd_config.d"));
      WriteFileText(Path("sshd_config.d/tallowfen_alice.conf"), std::string(kAliceDropIn), 0600);
    }
    auto before = Tree();
    auto log = std::make_shared<MemoryLogger>();
    TallowfenConf c = Conf(tpl);
    c.log = log;

    auto [changed, err] = c.UpdateSshd(enabled, nullptr);

    EXPECT_FALSE(changed);
    EXPECT_TRUE(err.Is(ErrNoMeObj)) << err.Message();
    EXPECT_EQ(err.Message(), "unable to find user object");
    EXPECT_EQ(reloads_, 0);
    EXPECT_EQ(Tree(), before);
    // The Err message must be the only entry, which shows the Debug line about the template was
    // never reached.
    EXPECT_EQ(log->Entries().size(), 1u) << log->Dump();
    EXPECT_TRUE(log->Has(Level::Err, "TallowfenConf.UpdateSshd: User object must NOT be nil.")) << log->Dump();
  }
}

// After a failed reload the created or removed drop-in stays as it is, and the reload error comes
// back with changed = true.
TEST_F(UpdateSshdTest, FailedReloadKeepsTheChangeAndPassesTheErrorOn) {
  // The error text spans two lines and must be logged and returned exactly as given.
  const Error reloadErr("exit status 2\nexit status 3");
  reloadResult_ = {1, reloadErr};
  const std::string tpl = Path("sshd_config.d/tallowfen_{{ .Username }}.conf");
  const std::string path = Path("sshd_config.d/tallowfen_alice.conf");
  const UserRecord alice = Alice();
  // Created, then removed: each time the reload fails after the change.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(Format("enabled %v", enabled));
    log_ = std::make_shared<MemoryLogger>();
    reloads_ = 0;

    auto [changed, err] = Conf(tpl).UpdateSshd(enabled, &alice);

    // The file did change, even though the reload failed.
    EXPECT_TRUE(changed);
    EXPECT_TRUE(err.Is(reloadErr)) << "passed on as it came, not wrapped: " << err.Message();
    EXPECT_EQ(reloads_, 1);
    EXPECT_EQ(Exists(path), enabled);
    EXPECT_TRUE(Logged(Level::Debug, "Reloaded 1 sshd processes")) << log_->Dump();
    EXPECT_TRUE(Logged(Level::Err, "Received error when reloading sshd processes: exit status 2\nexit status 3"))
        << log_->Dump();
    EXPECT_FALSE(Logged(Level::Debug, "Successfully reloaded 1 sshd processes")) << log_->Dump();

    // Only existence counts, so the next run finds nothing to do.
    auto [again, againErr] = Conf(tpl).UpdateSshd(enabled, &alice);
    // The second call finds the state already matching, reports no change and does not reload
    // again.
    EXPECT_FALSE(again);
    EXPECT_FALSE(againErr) << againErr.Message();
    EXPECT_EQ(reloads_, 1);
    EXPECT_EQ(Exists(path), enabled);
    EXPECT_TRUE(Logged(
        Level::Info, enabled ? Format("No changes necessary; user 'alice' has existing config '%v' already.", path)
                             : Format("No changes necessary; user 'alice' does not have existing config '%v'.", path)))
        << log_->Dump();
  }
}

// Each case fails while rendering or while canonizing, before any directory is created or file
// removed. Victim files sit where an unchecked rendering would land, for example
// "{dir}/d/../victim" for a Username of "..".
TEST_F(UpdateSshdTest, PathsThatCannotBeMadeFailBeforeAnythingIsTouched) {
  // Which step the failure comes from decides the logged message.
  enum Step { kTemplating, kCanonizing };
  struct Case {
    const char* what;
    std::string tpl;  // {dir}: the test directory
    std::string username;
    std::string name;
    bool enabled;
    Step step;
    // The last two cases use a full name of ".." or "/", which a user can edit.
    std::string errHas;  // part of the returned error's message
  } cases[] = {
      {"unknown field", "{dir}/sshd_config.d/x_{{ .Shell }}.conf", "alice", "Alice", true, kTemplating, "Shell"},
      {"empty template", "", "alice", "Alice", true, kCanonizing, "empty path"},
      {"renders to nothing", "{{ .Name }}", "alice", "", true, kCanonizing, "empty path"},
      {"user name /", "{dir}/d/tallowfen_{{ .Username }}.conf", "/", "Alice", true, kTemplating, "Username"},
      {"user name .. (would create)", "{dir}/d/{{ .Username }}/victim", "..", "Alice", true, kTemplating, "Username"},
      {"user name .. (would remove)", "{dir}/d/{{ .Username }}/victim", "..", "Alice", false, kTemplating, "Username"},
      {"full name ..", "{dir}/d/{{ .Name }}/victim", "alice", "..", false, kTemplating, "Name"},
      {"full name /", "{dir}/d{{ .Name }}victim", "alice", "/", false, kTemplating, "Name"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What a rendering that slipped through would hit.
    const std::string base = Path("row" + std::to_string(row++));
    // Planted victims: "{dir}/d{{ .Name }}victim" with Name "/" would render to "{dir}/d/victim".
    std::filesystem::create_directories(base + "/d");
    WriteFileText(base + "/victim", "victim\n");
    WriteFileText(base + "/d/victim", "victim\n");
    const auto before = Tree(base);
    std::string tpl = c.tpl;
    // Only the first "{dir}" is replaced; each template has at most one.
    if (auto at = tpl.find("{dir}"); at != std::string::npos) tpl.replace(at, 5, base);
    UserRecord u = Alice();
    u.Username = c.username;
    u.Name = c.name;
    log_ = std::make_shared<MemoryLogger>();
    reloads_ = 0;

    auto [changed, err] = Conf(tpl).UpdateSshd(c.enabled, &u);

    EXPECT_FALSE(changed);
    EXPECT_TRUE(err);
    EXPECT_NE(err.Message().find(c.errHas), std::string::npos) << err.Message();
    if (c.step == kCanonizing) {
      // Canonizing fails with just "empty path", for an empty template and for a field that
      // renders to "".
      EXPECT_EQ(err.Message(), "empty path");
    }
    // A canonizing failure logs the rendered path, which is empty here, while a templating failure
    // logs the raw template.
    const std::string logged =
        c.step == kTemplating
            ? Format("Received error when templating cfg path '%v' for user '%v': %v", tpl, u.Username, err)
            : Format("Received error when canonizing path '' for user '%v': %v", u.Username, err);
    EXPECT_TRUE(Logged(Level::Err, logged)) << log_->Dump();
    EXPECT_EQ(reloads_, 0);
    // Even the victims' modes and contents must be unchanged.
    EXPECT_EQ(Tree(base), before);
  }
}

// A working-directory switch undone at the end of the scope.
class CwdGuard {
 public:
  // If the current directory cannot be read, old_ stays empty and the destructor does not change
  // back.
  explicit CwdGuard(const std::string& dir) {
    if (::getcwd(old_, sizeof old_) == nullptr) old_[0] = '\0';
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  ~CwdGuard() {
    // The negated cast silences the unused-result warning; a failure to return cannot be reported
    // from a destructor.
    if (old_[0] != '\0') (void)!::chdir(old_);
  }
  bool Ok() const { return ok_; }

 private:
  char old_[PATH_MAX];
  bool ok_ = false;
};

// A relative template is resolved against the working directory and cleaned. "//" and "sub/.."
// disappear, and the "sub" directory is never created.
TEST_F(UpdateSshdTest, RelativePathIsTakenAgainstTheWorkingDirectory) {
  CwdGuard cwd(dir_);
  ASSERT_TRUE(cwd.Ok());
  char here[PATH_MAX];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  // The expectation uses the directory name getcwd reports, which is the form the canonical path
  // is compared against.
  const std::string path = std::string(here) + "/conf.d/tallowfen_alice.conf";
  const std::string tpl = "./conf.d//sub/../tallowfen_{{ .Username }}.conf";
  const UserRecord alice = Alice();

  for (bool enabled : {true, false}) {
    SCOPED_TRACE(Format("enabled %v", enabled));
    auto [changed, err] = Conf(tpl).UpdateSshd(enabled, &alice);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(changed);
    EXPECT_EQ(Exists(path), enabled);
    // The first pass creates the file and the second removes it, so existence before each pass is
    // the opposite of enabled.
    EXPECT_TRUE(Logged(Level::Debug, Format("Path '%v' for user 'alice' exists: %v", path, !enabled))) << log_->Dump();
    EXPECT_TRUE(Logged(Level::Debug, enabled ? Format("Wrote out config '%v' for user 'alice' successfully.", path)
                                             : Format("Removed '%v' for user 'alice' successfully.", path)))
        << log_->Dump();
  }
  // Directories named in the template but removed by cleaning are never made.
  EXPECT_FALSE(Exists(Path("conf.d/sub")));
}

// Plants a link, directory or file at or above the drop-in path, then checks the outcome, the
// errno of any failure and what was left behind.
TEST_F(UpdateSshdTest, WhatStandsAtThePathDecides) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dropIn, const std::string& elsewhere)> plant;
    bool enabled;
    bool changed;
    const char* message;  // {path}, {parent}: the drop-in and its directory; "" for the error's messages
    int errnum;           // the system's reason for a failure, or 0
    std::function<void(const std::string& dropIn, const std::string& elsewhere)> check;
  } cases[] = {
      {"dangling link, enabled: not followed",
       [](const std::string& p, const std::string& e) {
         // A dangling link counts as absent, so an enabled user leads to a write, which O_NOFOLLOW
         // refuses with ELOOP.
         std::filesystem::create_directories(e);
         std::filesystem::create_symlink(e + "/target", p);
       },
       true, false, "Received error when writing to '{path}' for user 'alice': {err}", ELOOP,
       [](const std::string& p, const std::string& e) {
         EXPECT_TRUE(IsLink(p));
         EXPECT_FALSE(Exists(e + "/target")) << "the link was followed";
       }},
      {"link to a file, enabled: exists, untouched",
       [](const std::string& p, const std::string& e) {
         // A link to a regular file counts as an existing drop-in, and its target is neither read
         // nor changed.
         std::filesystem::create_directories(e);
         WriteFileText(e + "/target", "other\n", 0644);
         std::filesystem::create_symlink(e + "/target", p);
       },
       true, false, "No changes necessary; user 'alice' has existing config '{path}' already.", 0,
       [](const std::string& p, const std::string& e) {
         EXPECT_TRUE(IsLink(p));
         EXPECT_EQ(ReadFileText(e + "/target"), "other\n");
         EXPECT_EQ(ModeOf(e + "/target"), 0644);
       }},
      {"link to a file, disabled: the link goes, the file stays",
       [](const std::string& p, const std::string& e) {
         // Removal unlinks the link and leaves its target.
         std::filesystem::create_directories(e);
         WriteFileText(e + "/target", "other\n", 0644);
         std::filesystem::create_symlink(e + "/target", p);
       },
       false, true, "Removed '{path}' for user 'alice' successfully.", 0,
       [](const std::string& p, const std::string& e) {
         EXPECT_FALSE(Exists(p));
         EXPECT_EQ(ReadFileText(e + "/target"), "other\n");
       }},
      {"directory, disabled: cannot be removed",
       [](const std::string& p, const std::string&) { std::filesystem::create_directories(p + "/inner"); }, false,
       false, "Received error when removing config '{path}' for user 'alice': {err}", EISDIR,
       [](const std::string& p, const std::string&) { EXPECT_TRUE(Exists(p + "/inner")); }},
      {"file in place of the parent directory, enabled: cannot be looked at",
       [](const std::string& p, const std::string&) {
         // The empty parent directory is replaced by a regular file, so looking up the path below
         // it fails with ENOTDIR.
         std::filesystem::remove(std::filesystem::path(p).parent_path());
         WriteFileText(std::filesystem::path(p).parent_path().string(), "not a directory\n");
       },
       true, false, "Received error when canonizing path '{path}' for user 'alice': {err}", ENOTDIR,
       [](const std::string& p, const std::string&) {
         EXPECT_EQ(ReadFileText(std::filesystem::path(p).parent_path().string()), "not a directory\n");
       }},
      {"dangling link above the parent directory, enabled: cannot be created",
       [](const std::string& p, const std::string&) {
         // The row directory becomes a link to a missing target, so creating the parent
         // directories fails with ENOENT and the target is not made.
         const auto base = std::filesystem::path(p).parent_path().parent_path();
         std::filesystem::remove_all(base);
         std::filesystem::create_symlink(base.string() + "-gone/base", base);
       },
       true, false,
       "Received error when creating/ensuring parent directory '{parent}' for user 'alice' cfgpath '{path}': {err}",
       ENOENT,
       [](const std::string& p, const std::string&) {
         const auto base = std::filesystem::path(p).parent_path().parent_path().string();
         EXPECT_TRUE(IsLink(base));
         EXPECT_FALSE(Exists(base + "-gone"));
       }},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = Path("row" + std::to_string(row++));
    const std::string parent = base + "/sshd_config.d";
    const std::string path = parent + "/tallowfen_alice.conf";
    std::filesystem::create_directories(parent);
    // The parent directory exists before plant runs; plant may replace it or its own parent.
    c.plant(path, base + "/elsewhere");
    log_ = std::make_shared<MemoryLogger>();
    reloads_ = 0;
    const UserRecord alice = Alice();

    auto [changed, err] = Conf(base + "/sshd_config.d/tallowfen_{{ .Username }}.conf").UpdateSshd(c.enabled, &alice);

    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(reloads_, c.changed ? 1 : 0);
    // Errno is 0 when there is no error, which matches the cases that expect success.
    EXPECT_EQ(err.Errno(), c.errnum) << err.Message();
    EXPECT_EQ(bool(err), c.errnum != 0) << err.Message();
    std::string message = c.message;
    // Each placeholder occurs at most once in a message, so one replacement per key is enough.
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{parent}", parent}, {"{path}", path}, {"{err}", err.Message()}}) {
      if (auto at = message.find(key); at != std::string::npos) message.replace(at, key.size(), value);
    }
    // Failures log at Err, changes at Debug and no-change outcomes at Info.
    EXPECT_TRUE(Logged(c.errnum ? Level::Err : c.changed ? Level::Debug : Level::Info, message)) << log_->Dump();
    c.check(path, base + "/elsewhere");
  }
}

}  // namespace
}  // namespace tf::conf
