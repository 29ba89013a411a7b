// ReloadSsh against the real process table, with stand-in daemons started as
// real processes. The process table must hold no other sshd, so these tests
// run only inside the end-to-end sandbox (TF_SANDBOX=1, as root, in a pid
// namespace of their own), which also builds the stand-in and names it in
// TF_STANDIN.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sshd/reload.h"
#include "sshd/test_support.h"

namespace tf::sshd {
namespace {

using testing::ScratchDir;

// Against a hang only; nothing here measures time.
constexpr auto kPatience = std::chrono::seconds(60);

template <class Cond>
bool WaitFor(Cond cond) {
  for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

std::string ReadOr(const std::string& path, std::string none = "") {
  return testing::ReadFile(path).value_or(std::move(none));
}

// How one stand-in daemon is started and what its test answers.
struct DaemonSetup {
  const char* testResult = nullptr;  // the file test-result; nullptr: none (exit 0)
  std::vector<std::string> args = {"-D"};
  bool bareArgv0 = false;    // argv[0] "sshd" instead of its path
  std::optional<uid_t> uid;  // run as this uid instead of root
  bool deleteExe = false;    // its executable removed once it runs
};

// One stand-in daemon: a copy of the stand-in as <dir>/sshd, started from
// there, killed and reaped on destruction.
class Standin {
 public:
  Standin(const std::string& dir, const DaemonSetup& setup) : dir_(dir), setup_(setup) {}
  ~Standin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::string& Dir() const { return dir_; }
  int Pid() const { return pid_; }

  // Sets the directory up, starts the daemon and waits until it takes
  // SIGHUP; false (and a test failure) when it does not.
  bool Start(const std::string& standin) {
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(standin, dir_ + "/sshd");
    ::chmod((dir_ + "/sshd").c_str(), 0755);
    if (setup_.testResult) testing::WriteFile(dir_ + "/test-result", std::string(setup_.testResult) + "\n");
    if (setup_.uid) ::chmod(dir_.c_str(), 0777);  // for its daemon.log

    std::vector<std::string> argv{setup_.bareArgv0 ? "sshd" : dir_ + "/sshd"};
    argv.insert(argv.end(), setup_.args.begin(), setup_.args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string exe = dir_ + "/sshd";

    pid_ = ::fork();
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      return false;
    }
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      if (setup_.uid) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(*setup_.uid, *setup_.uid, *setup_.uid) != 0 ||
            ::setresuid(*setup_.uid, *setup_.uid, *setup_.uid) != 0)
          ::_exit(71);
      }
      ::execv(exe.c_str(), cargv.data());
      ::_exit(72);
    }
    const std::string ready = "ready " + std::to_string(pid_) + "\n";
    bool up = WaitFor([&] {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      return ReadOr(dir_ + "/daemon.log").find(ready) != std::string::npos;
    });
    if (!up || pid_ <= 0) {
      ADD_FAILURE() << "the stand-in in " << dir_ << " did not come up";
      return false;
    }
    if (setup_.deleteExe && !std::filesystem::remove(exe)) {
      ADD_FAILURE() << "cannot remove " << exe;
      return false;
    }
    return true;
  }

  // Waits until every hang-up sent so far has been taken and logged: none
  // pending, and the daemon back in sigwaitinfo (it logs before it returns
  // there). Only then does the count of hup.log tell "not signalled".
  void WaitQuiet() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    bool quiet = WaitFor([&] {
      std::string status = ReadOr(proc + "/status");
      for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
        auto at = status.find(field);
        if (at == std::string::npos) return false;
        unsigned long long mask = std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
        if (mask & (1ull << (SIGHUP - 1))) return false;
      }
      // The kernel may add a suffix such as ".isra.0" to the name.
      return ReadOr(proc + "/wchan").starts_with("do_sigtimedwait");
    });
    EXPECT_TRUE(quiet) << "the stand-in " << pid_ << " did not settle; wchan " << ReadOr(proc + "/wchan");
  }

  int Hups() const {
    std::string log = ReadOr(dir_ + "/hup.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  // The stand-in's test invocations, one line of arguments each.
  std::string TestLog() const { return ReadOr(dir_ + "/test.log"); }

 private:
  std::string dir_;
  DaemonSetup setup_;
  pid_t pid_ = -1;
};

struct Expect {
  bool candidate;  // found by findSshd
  bool tested;     // ran "<exe> -t"
  bool hungUp;
};

struct Row {
  const char* what;
  std::vector<std::pair<DaemonSetup, Expect>> daemons;
  int count;
  const char* error;  // exact; {dN} is the directory of daemon N
};

class SandboxReloadSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("TF_SANDBOX");
    if (!sandbox || std::string_view(sandbox) != "1") GTEST_SKIP() << "needs the sandbox (TF_SANDBOX=1)";
    const char* standin = std::getenv("TF_STANDIN");
    ASSERT_TRUE(standin && *standin) << "TF_STANDIN must name the built sshd stand-in";
    standin_ = standin;
    ASSERT_TRUE(scratch_.Ok());
    ::chmod(scratch_.Path().c_str(), 0755);  // for daemons of other users
    ASSERT_EQ(::geteuid(), 0u);
  }

  void Check(const Row& row) {
    SCOPED_TRACE(row.what);
    const int rowNo = rows_++;
    std::vector<std::unique_ptr<Standin>> daemons;
    for (std::size_t i = 0; i < row.daemons.size(); ++i) {
      daemons.push_back(std::make_unique<Standin>(scratch_.Path(std::to_string(rowNo) + "-" + std::to_string(i)),
                                                  row.daemons[i].first));
      if (!daemons.back()->Start(standin_)) return;
    }

    auto [procs, findErr] = findSshd();
    EXPECT_FALSE(findErr) << findErr.Message();
    std::vector<int> found, candidates;
    for (const Proc& p : procs) found.push_back(p.pid);
    for (std::size_t i = 0; i < daemons.size(); ++i)
      if (row.daemons[i].second.candidate) candidates.push_back(daemons[i]->Pid());
    std::sort(found.begin(), found.end());
    std::sort(candidates.begin(), candidates.end());
    EXPECT_EQ(found, candidates) << "only our daemons can be in this process table";

    auto [count, err] = ReloadSsh();

    EXPECT_EQ(count, row.count);
    std::string error = row.error;
    for (std::size_t i = 0; i < daemons.size(); ++i) {
      const std::string key = "{d" + std::to_string(i) + "}";
      for (auto at = error.find(key); at != std::string::npos; at = error.find(key))
        error.replace(at, key.size(), daemons[i]->Dir());
    }
    EXPECT_EQ(err.Message(), error);
    for (std::size_t i = 0; i < daemons.size(); ++i) {
      SCOPED_TRACE("daemon " + std::to_string(i) + " in " + daemons[i]->Dir());
      const Expect& want = row.daemons[i].second;
      EXPECT_EQ(daemons[i]->TestLog(), want.tested ? "-t\n" : "");
      if (want.hungUp) {
        EXPECT_TRUE(WaitFor([&] { return daemons[i]->Hups() > 0; }));
      }
      daemons[i]->WaitQuiet();
      EXPECT_EQ(daemons[i]->Hups(), want.hungUp ? 1 : 0);
    }
  }

  std::string standin_;
  ScratchDir scratch_;
  int rows_ = 0;
};

constexpr Expect kReloaded{true, true, true};
constexpr Expect kTestedOnly{true, true, false};
constexpr Expect kNotTested{true, false, false};
constexpr Expect kIgnored{false, false, false};
constexpr uid_t kNobody = 65534;

TEST_F(SandboxReloadSsh, OutcomeOfTheTest) {
  const Row rows[] = {
      {"test passes", {{{}, kReloaded}}, 1, ""},
      {"test exits 1", {{{.testResult = "1"}, kTestedOnly}}, 0, ""},
      {"test exits 255", {{{.testResult = "255"}, kTestedOnly}}, 0, ""},
      {"test exits 2", {{{.testResult = "2"}, kTestedOnly}}, 0, "exit status 2"},
      {"test killed", {{{.testResult = "kill"}, kTestedOnly}}, 0, "test {d0}/sshd -t: killed by signal 9 (Killed)"},
      {"executable deleted after the start",
       {{{.deleteExe = true}, kNotTested}},
       0,
       "start {d0}/sshd (deleted): exec: No such file or directory"},
  };
  for (const Row& row : rows) Check(row);
}

TEST_F(SandboxReloadSsh, OnlyRootDaemonsStartedWithDashDAreCandidates) {
  const Row rows[] = {
      {"daemon of another user", {{{.uid = kNobody}, kIgnored}}, 0, ""},
      {"-D not right after the program", {{{.args = {"-f", "/dev/null", "-D"}}, kIgnored}}, 0, ""},
      {"another option first", {{{.args = {"-d", "-D"}}, kIgnored}}, 0, ""},
      {"started without a path", {{{.bareArgv0 = true}, kIgnored}}, 0, ""},
      {"-D with more after it", {{{.args = {"-D", "-f", "/dev/null"}}, kReloaded}}, 1, ""},
  };
  for (const Row& row : rows) Check(row);
}

TEST_F(SandboxReloadSsh, DaemonsAreJudgedIndependently) {
  const Row rows[] = {
      {"no daemon at all", {}, 0, ""},
      {"one refuses its configuration, one passes", {{{.testResult = "255"}, kTestedOnly}, {{}, kReloaded}}, 1, ""},
      {"one fails, a root one passes, another user's is left alone",
       {{{.testResult = "2"}, kTestedOnly}, {{}, kReloaded}, {{.uid = kNobody}, kIgnored}},
       1,
       "exit status 2"},
  };
  for (const Row& row : rows) Check(row);
}

}  // namespace
}  // namespace tf::sshd
