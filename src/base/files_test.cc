/*
 * Tests the file helpers, the user lookups and FsIdGuard, each in a scratch directory named after
 * the process id. The FsIdGuard tests run only as root and need a user named nobody; they check
 * that the switch affects the calling thread alone, that fan-out workers lose their supplementary
 * groups for good, and that the caller gets its groups back when its guard ends.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/fanout.h"
#include "base/fd.h"
#include "base/fsid.h"
#include "base/users.h"

namespace tf {
namespace {

class TempDir : public ::testing::Test {
 protected:
  // The pid in the name keeps separate test processes apart; TearDown removes the directory after
  // every test.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tf_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(TempDir, ReadRegularFileRefusesSpecialFilesAndLargeFiles) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::ofstream(Path("small")) << "ssh-ed25519 AAAA\n";
  {
    std::ofstream big(Path("big"));
    big << std::string(2048, 'x');
  }
  std::filesystem::create_symlink(Path("fifo"), Path("link-to-fifo"));

  auto ok = ReadRegularFile(Path("small"), 1024);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "ssh-ed25519 AAAA\n");
  // The FIFO must fail without blocking, the link is followed to the FIFO and fails the same way,
  // and the 2048-byte file exceeds the 1024 limit; each error must mention the path.
  for (const char* name : {"fifo", "link-to-fifo", "big"}) {
    SCOPED_TRACE(name);
    auto r = ReadRegularFile(Path(name), 1024);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(Path(name)), std::string::npos);
  }
  auto dir = ReadRegularFile(dir_.string(), 1024);
  EXPECT_FALSE(dir);
}

TEST_F(TempDir, MakeDirsCreatesTheChainWithTheMode) {
  // The umask is cleared so the created mode can be compared exactly with 0750.
  mode_t old = ::umask(0);
  Error e = MakeDirs(Path("a/b/c"), 0750);
  ::umask(old);
  ASSERT_FALSE(e) << e.Message();
  struct stat st {};
  ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(MakeDirs(Path("a/b/c"), 0700)) << "existing directories are fine";
  std::ofstream(Path("plain")) << "x";
  // A regular file in the chain makes MakeDirs fail with not a directory.
  EXPECT_TRUE(MakeDirs(Path("plain/sub"), 0700));
}

TEST(Users, LookupTellsAbsentFromFound) {
  auto root = LookupUserId(0);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->Username, "root");
  EXPECT_EQ((*root)->Uid, "0");
  auto byName = LookupUserName("root");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((*byName)->HomeDir, (*root)->HomeDir);

  // Names that cannot exist, whether unknown, ten mebibytes long, holding control characters or
  // empty, must give success with no user rather than an error.
  for (std::string name : {std::string("no_such_user_tf_xyz"), std::string(10 << 20, 'a'), std::string("a\x01b"),
                           std::string("a\nb"), std::string()}) {
    SCOPED_TRACE(name.size());
    auto r = LookupUserName(name);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->has_value());
  }
  auto noId = LookupUserId(4000000000u);
  ASSERT_TRUE(noId);
  EXPECT_FALSE(noId->has_value());
}

TEST_F(TempDir, FsIdGuardSwitchesOnlyThisThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  std::ofstream(Path("secret")) << "s";
  ::chmod(Path("secret").c_str(), 0600);
  ::chmod(dir_.c_str(), 0755);

  auto readable = [&] { return static_cast<bool>(ReadWholeFile(Path("secret"))); };
  // A thread started while the guard is active would inherit the switched
  // ids, so the other thread exists before the switch.
  std::promise<void> switched;
  // The thread is started before the guard so it keeps root's identity; it waits on the promise so
  // its read happens while the guard is active.
  std::future<bool> otherThread = std::async(std::launch::async, [&, go = switched.get_future()]() mutable {
    go.wait();
    return readable();
  });
  {
    FsIdGuard guard(nobody->pw_uid, nobody->pw_gid, true);
    ASSERT_FALSE(guard.Error()) << guard.Error().Message();
    EXPECT_FALSE(readable()) << "as nobody";
    switched.set_value();
    // Waiting on the future inside the guard's scope shows the other thread read as root while
    // this one was still switched.
    EXPECT_TRUE(otherThread.get()) << "another thread keeps root's rights";
  }
  EXPECT_TRUE(readable()) << "rights restored";
}

// The supplementary groups in /proc for the calling thread.
std::string ThreadGroups() {
  // /proc/thread-self reports the calling thread, whose groups can differ from other threads'.
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Groups:")) return line.substr(7);
  return "?";
}

// Workers of a fan-out drop their groups for good (a file readable only
// through one of them stays unreadable in every task); the calling thread
// gets its groups back after each guard.
TEST_F(TempDir, FsIdGuardGroupsInFanOutWorkersAndOnTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const gid_t extra = 4242;
  std::vector<gid_t> before(64);
  int n = ::getgroups(64, before.data());
  ASSERT_GE(n, 0);
  before.resize(static_cast<std::size_t>(n));
  // The process gets only group 4242, which alone grants read access to the file below through
  // mode 0040.
  ASSERT_EQ(::setgroups(1, &extra), 0);
  std::ofstream(Path("group-only")) << "g";
  ASSERT_EQ(::chown(Path("group-only").c_str(), 0, extra), 0);
  ::chmod(Path("group-only").c_str(), 0040);
  ::chmod(dir_.c_str(), 0755);

  // Sixteen tasks on four workers, so each worker runs several guards in turn; every read must
  // fail, showing the groups stay dropped after a worker's earlier guard ended.
  auto [readable, errs] = FanOut<bool>(16, [&](std::size_t) {
    FsIdGuard guard(nobody->pw_uid, nobody->pw_gid, true);
    TaskResult<bool> r;
    if (guard.Error()) {
      r.error = guard.Error();
      return r;
    }
    r.value = static_cast<bool>(ReadWholeFile(Path("group-only")));
    return r;
  }, 4);
  EXPECT_TRUE(errs.Empty()) << errs.AsError().Message();
  ASSERT_EQ(readable.size(), 16u);
  for (bool r : readable) EXPECT_FALSE(r);

  const std::string mine = ThreadGroups();
  ASSERT_NE(mine.find("4242"), std::string::npos) << mine;
  {
    FsIdGuard guard(nobody->pw_uid, nobody->pw_gid, true);
    ASSERT_FALSE(guard.Error());
    // Under the guard the thread's Groups line must list no group number at all.
    EXPECT_EQ(ThreadGroups().find_first_of("0123456789"), std::string::npos) << ThreadGroups();
  }
  EXPECT_EQ(ThreadGroups(), mine);
  // Restores the groups the process had before the test.
  ASSERT_EQ(::setgroups(before.size(), before.data()), 0);
}

}  // namespace
}  // namespace tf
