#pragma once

// Helpers shared by this folder's tests: a scratch directory laid out like a
// proc root, small executable scripts, and child processes to signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace tf::sshd::testing {

// A fresh directory, removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tf_sshd_XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  ::chmod(path.c_str(), mode);
}

inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A proc root in a scratch directory: one subdirectory per process entry,
// holding whatever files the test gives it.
class FakeProcRoot {
 public:
  bool Ok() const { return dir_.Ok(); }
  const std::string& Path() const { return dir_.Path(); }

  // Adds entry name with a cmdline file (raw bytes, NULs included) and, when
  // realUid is given, a status file whose Uid line starts with it.
  void AddProcess(const std::string& name, std::string_view cmdline, std::optional<unsigned> realUid = 0u) {
    std::filesystem::create_directories(dir_.Path(name));
    WriteFile(dir_.Path(name + "/cmdline"), cmdline);
    if (realUid)
      WriteFile(dir_.Path(name + "/status"), "Name:\tsshd\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" +
                                                 std::to_string(*realUid) + "\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
  }
  // Adds a root-owned process whose command line is "/usr/sbin/sshd -D".
  void AddDaemon(int pid) { AddProcess(std::to_string(pid), std::string_view("/usr/sbin/sshd\0-D\0", 18)); }
  // Points the entry's exe link at target (any text).
  void SetExe(int pid, const std::string& target) {
    std::filesystem::create_symlink(target, dir_.Path(std::to_string(pid) + "/exe"));
  }

 private:
  ScratchDir dir_;
};

// A child process that waits for signals with default dispositions: SIGHUP
// ends it. Killed and reaped on destruction if Stop was not called.
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGHUP, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (;;) ::pause();
    }
  }
  ~Sleeper() { Stop(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  int Pid() const { return pid_; }

  // Ends the child and returns the signal that ended it: SIGHUP when it was
  // hung up on before, else SIGKILL. A hang-up already sent has decided the
  // child's fate at the moment kill() returned, so this is not a race.
  int Stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// A process id no process can have: above the kernel's largest pid_max.
inline constexpr int kNoSuchPid = 2147483647;

// Replaces every "{key}" in text by its value.
inline std::string Fill(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> vars) {
  for (const auto& [key, value] : vars) {
    std::string marker = "{" + std::string(key) + "}";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
      text.replace(at, marker.size(), value);
  }
  return text;
}

}  // namespace tf::sshd::testing
