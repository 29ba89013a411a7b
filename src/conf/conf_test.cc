/*
 * Checks ParseTallowfen and the detailed FormatValue form. Each test writes configuration text
 * into a fresh temporary directory, loads it and compares every setting with what it expects.
 * Decoding cases start from a Want record that holds the defaults and let each case edit only the
 * fields its file changes, so an untouched field shows the default survived. Failure cases check
 * fragments of the error message, and that the record is still returned but has no compiled
 * template.
 */
#include "conf/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"
#include "base/paths.h"
#include "conf/test_support.h"

namespace tf::conf {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadFileText;
using testing::WriteFileText;

// The fixture gives each test its own directory and a umask of 022, so the 0644 mode of a newly
// written file can be checked exactly.
class ParseTallowfenTest : public testing::TempDirTest {};

// The exact text a new file receives: only the three string keys are written, since KeysCmd and
// ValidKeyTypes are unset in the defaults.
constexpr std::string_view kDefaultFile =
    "AuthKeyFile = \".ssh/authorized_keys\"\n"
    "SshdCfg = \"/etc/ssh/sshd_config.d/tallowfen_{{ .Username }}.conf\"\n"
    "ExemptUserFile = \"/etc/quillmere/tallowfen.lst\"\n";

TEST_F(ParseTallowfenTest, MissingFileIsCreatedWithDefaultsThenLoads) {
  auto log = std::make_shared<MemoryLogger>();
  const std::string path = Path("tallowfen.conf");

  // The first call finds no file, writes the defaults and returns ErrNoConf. The message names the
  // fixed kConfPath even though another path was loaded.
  auto [first, err] = ParseTallowfen({log}, path);
  ASSERT_TRUE(err.Is(ErrNoConf)) << err.Message();
  EXPECT_NE(err.Message().find("/etc/quillmere/tallowfen.conf"), std::string::npos);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ReadFileText(path), std::string(kDefaultFile));
  EXPECT_EQ(ModeOf(path), 0644);

  // Loading the file just written must succeed and give back the defaults, so the written text
  // round-trips.
  auto [second, err2] = ParseTallowfen({log}, path);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(second->AuthKeyFile, ".ssh/authorized_keys");
  EXPECT_EQ(second->SshdCfg, "/etc/ssh/sshd_config.d/tallowfen_{{ .Username }}.conf");
  EXPECT_EQ(second->KeysCmd, std::nullopt);
  EXPECT_EQ(second->ExemptUserFile, "/etc/quillmere/tallowfen.lst");
  // No key type was listed, so loading fills in the default "ssh-ed25519", stored without its
  // "ssh-" prefix.
  EXPECT_EQ(second->ValidKeyTypes, std::vector<std::string>{"ed25519"});
  EXPECT_EQ(second->log, log);
  ASSERT_TRUE(second->cfgTpl);
  // Loading keeps the logger it was given but writes nothing to it.
  EXPECT_TRUE(log->Entries().empty()) << "loading must not log";

  // Loading copies the defaults; it never changes them.
  EXPECT_EQ(DefaultTallowfenConf().ValidKeyTypes, std::nullopt);
  // The defaults keep an empty cfgTpl; only the loaded copy gets a compiled template.
  EXPECT_FALSE(DefaultTallowfenConf().cfgTpl);
}

// The parent directory is missing, so creating the default file fails with ENOENT rather than
// ErrNoConf. The directory is not created, and the record still has a non-null log although no
// logger was passed.
TEST_F(ParseTallowfenTest, MissingDirectoryGivesTheCreationError) {
  const std::string path = Path("quillmere/tallowfen.conf");
  auto [c, err] = ParseTallowfen({}, path);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrNoConf));
  EXPECT_EQ(err.Errno(), ENOENT) << err.Message();
  EXPECT_NE(c, nullptr);
  EXPECT_NE(c->log, nullptr);
  EXPECT_FALSE(Exists(Path("quillmere")));
}

// Each case writes one file over the same path, and its edit function changes the defaults into
// the values the case expects.
TEST_F(ParseTallowfenTest, DecodesKeysOverTheDefaults) {
  struct Want {
    std::string AuthKeyFile = ".ssh/authorized_keys";
    std::string SshdCfg = "/etc/ssh/sshd_config.d/tallowfen_{{ .Username }}.conf";
    std::optional<std::string> KeysCmd;
    std::string ExemptUserFile = "/etc/quillmere/tallowfen.lst";
    std::vector<std::string> ValidKeyTypes = {"ed25519"};
  };
  struct Case {
    const char* name;
    std::string file;
    void (*edit)(Want&);
  };
  // A lambda with no captures, so it converts to the plain function pointer that Case.edit holds.
  auto same = [](Want&) {};
  // The key-type cases show the order of steps: entries are trimmed, sorted by bytes and
  // deduplicated before the "ssh-" prefix is removed. For example, " ssh-dss " sorts ahead of
  // "SSH-rsa" because of its leading blank. An exact key name beats case variants wherever they
  // appear, and "AuthKeyFile = 2" under [Bar] belongs to that table, so it is ignored.
  const Case cases[] = {
      {"empty file", "", same},
      {"keys command only", "KeysCmd = \"/usr/local/bin/keys\"\n", [](Want& w) { w.KeysCmd = "/usr/local/bin/keys"; }},
      {"empty keys command is present", "KeysCmd = \"\"\n", [](Want& w) { w.KeysCmd = ""; }},
      {"key types sorted, unique, prefix removed",
       "ValidKeyTypes = [\"ssh-rsa\", \"ssh-ed25519\", \"ssh-rsa\"]\n",
       [](Want& w) { w.ValidKeyTypes = {"ed25519", "rsa"}; }},
      {"empty key type list stays empty", "ValidKeyTypes = []\n", [](Want& w) { w.ValidKeyTypes = {}; }},
      {"bare prefix leaves an empty entry", "ValidKeyTypes = [\"ssh-\"]\n", [](Want& w) { w.ValidKeyTypes = {""}; }},
      {"blank and comment entries dropped", "ValidKeyTypes = [\"\", \"#x\"]\n", [](Want& w) { w.ValidKeyTypes = {}; }},
      {"prefix removal is case-sensitive and follows trimming",
       "ValidKeyTypes = [\"SSH-rsa\", \" ssh-dss \", \"sk-ssh-ed25519@openssh.com\"]\n",
       [](Want& w) { w.ValidKeyTypes = {"dss", "SSH-rsa", "sk-ssh-ed25519@openssh.com"}; }},
      {"key matched ignoring case", "authkeyfile = \"keys/mine\"\n", [](Want& w) { w.AuthKeyFile = "keys/mine"; }},
      {"exact key wins over a case variant",
       "AUTHKEYFILE = \"upper\"\nAuthKeyFile = \"exact\"\nauthkeyfile = \"lower\"\n",
       [](Want& w) { w.AuthKeyFile = "exact"; }},
      {"unknown keys and tables ignored", "Foo = 1\n[Bar]\nAuthKeyFile = 2\n", same},
      {"list file path is cleaned", "ExemptUserFile = \"/etc//q/../quillmere/./list/\"\n",
       [](Want& w) { w.ExemptUserFile = "/etc/quillmere/list"; }},
      {"every key",
       "AuthKeyFile = \"/k/%u\"\nSshdCfg = \"/d/{{.Uid}}\"\nKeysCmd = \"/bin/k\"\n"
       "ExemptUserFile = \"/l\"\nValidKeyTypes = [\"ecdsa-sha2-nistp256\"]\n",
       [](Want& w) { w = {"/k/%u", "/d/{{.Uid}}", "/bin/k", "/l", {"ecdsa-sha2-nistp256"}}; }},
  };
  // All cases reuse one path, and WriteFileText truncates it, so no case sees another case's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Want want;
    c.edit(want);
    const std::string path = Path("tallowfen.conf");
    WriteFileText(path, c.file);
    auto [got, err] = ParseTallowfen({}, path);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(got->AuthKeyFile, want.AuthKeyFile);
    EXPECT_EQ(got->SshdCfg, want.SshdCfg);
    EXPECT_EQ(got->KeysCmd, want.KeysCmd);
    EXPECT_EQ(got->ExemptUserFile, want.ExemptUserFile);
    EXPECT_EQ(got->ValidKeyTypes, want.ValidKeyTypes);
    // Every successful load compiles SshdCfg, including a default SshdCfg that no case changed.
    EXPECT_TRUE(got->cfgTpl);
  }
}

// Malformed TOML, wrong value types, duplicate keys, an empty list path and an uncompilable
// SshdCfg each fail. The message names the key and, where the parser knows it, the line.
TEST_F(ParseTallowfenTest, BadFilesFailWithTheReason) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> inMessage;
  };
  const Case cases[] = {
      {"string instead of array", "ValidKeyTypes = \"ssh-rsa\"\n",
       {"ValidKeyTypes", "an array of strings", "not a string", "line 1"}},
      {"array holding a number", "ValidKeyTypes = [\"ssh-rsa\",\n 5]\n",
       {"ValidKeyTypes", "item 2 is an integer", "line 2"}},
      {"number instead of string", "\n\nauthKeyFile = 5\n", {"authKeyFile", "a string", "an integer", "line 3"}},
      {"table instead of string", "[SshdCfg]\nx = \"y\"\n", {"SshdCfg", "a table"}},
      {"not TOML", "AuthKeyFile = \n", {"line 1", "column"}},
      {"duplicate key", "KeysCmd = \"a\"\nKeysCmd = \"b\"\n", {"line 2", "KeysCmd"}},
      {"empty list file path", "ExemptUserFile = \"\"\n", {"empty path"}},
      {"unclosed template action", "SshdCfg = \"/etc/ssh/x_{{ .Username\"\n", {"sshdcfg", "unclosed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("tallowfen.conf");
    WriteFileText(path, c.file);
    auto [got, err] = ParseTallowfen({}, path);
    ASSERT_TRUE(err);
    ASSERT_NE(got, nullptr);
    for (const std::string& part : c.inMessage)
      EXPECT_NE(err.Message().find(part), std::string::npos) << "want " << part << " in: " << err.Message();
    // A file that fails to load never leaves a compiled template behind, even if SshdCfg itself
    // was valid.
    EXPECT_FALSE(got->cfgTpl);
  }
}

// A directory at the path exists but cannot be read as a file, so the result is EISDIR rather than
// the create-defaults path.
TEST_F(ParseTallowfenTest, UnreadableFileIsAnError) {
  ASSERT_EQ(::mkdir(Path("tallowfen.conf").c_str(), 0755), 0);
  auto [c, err] = ParseTallowfen({}, Path("tallowfen.conf"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), EISDIR) << err.Message();
}

// A leading "~" in the list path expands to the home directory of the user running the test, found
// by real uid. The doubled slash after it is cleaned away.
TEST_F(ParseTallowfenTest, TildeInListPathIsTheInvokingUsersHome) {
  auto me = LookupUserId(::getuid());
  ASSERT_TRUE(me && *me);
  const std::string path = Path("tallowfen.conf");
  WriteFileText(path, "ExemptUserFile = \"~/lists//x.lst\"\n");
  auto [c, err] = ParseTallowfen({}, path);
  ASSERT_FALSE(err) << err.Message();
  // The expected value is joined the same way: home directory plus the cleaned remainder
  // "lists/x.lst".
  EXPECT_EQ(c->ExemptUserFile, JoinPath((*me)->HomeDir, "lists/x.lst"));
}

// A well-formed reference to a field that UserRecord lacks passes loading and fails only when a
// path is rendered.
TEST_F(ParseTallowfenTest, UnknownTemplateFieldLoadsAndFailsAtRender) {
  const std::string path = Path("tallowfen.conf");
  WriteFileText(path, "SshdCfg = \"/etc/ssh/x_{{ .Shell }}.conf\"\n");
  auto [c, err] = ParseTallowfen({}, path);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(c->cfgTpl);
  // UserRecord fields in order: Username, Uid, Gid, Name, HomeDir.
  auto rendered = c->cfgTpl->Render(UserRecord{"alice", "1", "1", "", "/home/alice"});
  ASSERT_FALSE(rendered);
  EXPECT_NE(rendered.error().Message().find("Shell"), std::string::npos);
}

// The detailed form prints "(absent)" for unset optionals, and for set but empty ones prints "" or
// [].
TEST(TallowfenConfFormat, DetailedFormTellsAbsentFromEmpty) {
  TallowfenConf c = DefaultTallowfenConf();
  std::string absent = Render(c, true);
  EXPECT_NE(absent.find("KeysCmd: (absent)"), std::string::npos) << absent;
  EXPECT_NE(absent.find("ValidKeyTypes: (absent)"), std::string::npos) << absent;
  EXPECT_NE(absent.find("AuthKeyFile: \".ssh/authorized_keys\""), std::string::npos) << absent;

  c.KeysCmd = "";
  c.ValidKeyTypes = std::vector<std::string>{};
  std::string empty = Render(c, true);
  EXPECT_NE(empty.find("KeysCmd: \"\""), std::string::npos) << empty;
  EXPECT_NE(empty.find("ValidKeyTypes: []"), std::string::npos) << empty;
}

}  // namespace
}  // namespace tf::conf
