/*
 * Checks the path helpers against expected text. Expected homes come from getpwuid, and the
 * working directory from std::filesystem. The test for existence builds a temporary directory
 * holding a file and a dangling link, then checks found, missing, dangling and ENOTDIR cases. It
 * also checks that the path is canonicalized in every case.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tf {
namespace {

// An unknown uid yields an empty home.
std::string HomeOf(uid_t uid) {
  passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_dir : "";
}

// Each case shows one rule: collapsed slashes, dropped ".", ".." stopping at the root, ".." kept
// when relative, and a tilde left literal.
TEST(Paths, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},         {"//a//b/", "/a/b"},  {"/a/./b/.", "/a/b"},   {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},    {"/a/../..", "/"},    {"a/../../b", "../b"},  {"", "."},
      {"./a/", "a"},      {"/a/b/c/../../d", "/a/d"}, {"/a~/~b", "/a~/~b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(Paths, ParentAndJoin) {
  EXPECT_EQ(ParentDir("/etc/quillmere/tallowfen.lst"), "/etc/quillmere");
  EXPECT_EQ(ParentDir("/x"), "/");
  EXPECT_EQ(JoinPath("/home/bob", ".ssh/authorized_keys"), "/home/bob/.ssh/authorized_keys");
  EXPECT_EQ(JoinPath("/home/bob", "keys/../k"), "/home/bob/k");
  EXPECT_EQ(JoinPath("/home/bob", ""), "/home/bob");
  // JoinPath never expands a tilde; only CanonizePath does that, and only in the first element.
  EXPECT_EQ(JoinPath("/home/bob", "~/k"), "/home/bob/~/k");
}

TEST(Paths, CanonizePath) {
  std::string cwd = std::filesystem::current_path().string();
  std::string myHome = HomeOf(::getuid());
  std::string rootHome = HomeOf(0);
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/etc//ssh/./x/../y", "/etc/ssh/y"},
      {"rel/a", CleanPath(cwd + "/rel/a")},
      {"~", CleanPath(myHome)},
      {"~/k/../x", CleanPath(myHome + "/x")},
      {"~root/.ssh", CleanPath(rootHome + "/.ssh")},
      {"/a/~/b", "/a/~/b"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string p = c.in;
    // A false Error means success.
    EXPECT_FALSE(CanonizePath(p));
    EXPECT_EQ(p, c.want);
  }
}

TEST(Paths, CanonizePathErrors) {
  std::string empty;
  Error e = CanonizePath(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "empty path");

  // The user name must not exist on the test machine.
  std::string unknown = "~no_such_user_tf_xyz/a";
  e = CanonizePath(unknown);
  ASSERT_TRUE(e);
  // The error message must name the user that was not found.
  EXPECT_EQ(unknown, "~no_such_user_tf_xyz/a") << "a failed look-up leaves the path unchanged";
  EXPECT_NE(e.Message().find("no_such_user_tf_xyz"), std::string::npos);
}

TEST(Paths, CanonizePathExists) {
  // The pid in the name keeps concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("tf_paths_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  // The link target is never created, so a stat that follows the link gets ENOENT: the path reads
  // as absent, with no error.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string path;
    bool exists;
    bool error;
  } cases[] = {
      {(dir / "file").string(), true, false},
      {(dir / "." / "file").string(), true, false},
      {(dir / "missing").string(), false, false},
      {(dir / "dangling").string(), false, false},
      {(dir / "file" / "sub").string(), false, true},  // ENOTDIR is not "missing"
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string p = c.path;
    auto [exists, err] = CanonizePathExists(p);
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(static_cast<bool>(err), c.error);
    // The inputs are absolute and carry no tilde, so the canonical form equals CleanPath of the
    // input even when stat fails.
    EXPECT_EQ(p, CleanPath(c.path));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tf
