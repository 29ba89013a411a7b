#include "cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/users.h"
#include "cli/args.h"
#include "cli/console.h"
#include "cli/log_line.h"
#include "cli/log_setup.h"
#include "cli/run.h"
#include "conf/conf.h"
#include "version/version.h"

namespace tf::cli {
namespace {

// A closed standard descriptor would be handed to the next file we open as
// root, which would then receive our console output; /dev/null takes its
// place instead. Returns false when even that fails.
bool EnsureStdDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int nullFd = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (nullFd < 0) return false;
    if (nullFd != fd) {
      int rc = ::dup2(nullFd, fd);
      ::close(nullFd);
      if (rc < 0) return false;
    }
  }
  return true;
}

// Keeps the debug variable and drops the rest of the caller's environment,
// so that neither HOME, TZ, TMPDIR nor the locale can steer a privileged
// run. Times then follow the host's /etc/localtime.
std::optional<std::string> TakeEnvironment() {
  std::optional<std::string> debugEnv;
  if (const char* v = std::getenv(std::string(kDebugEnv).c_str())) debugEnv = v;
  ::clearenv();
  ::tzset();
  return debugEnv;
}

}  // namespace

int Main(int argc, char** argv) {
  if (!EnsureStdDescriptors()) return 2;
  std::optional<std::string> debugEnv = TakeEnvironment();
  // Installed setuid root, we still carry the caller's group; the files we
  // create as root (configuration, drop-in, list) belong to root's group.
  if (::geteuid() == 0 && ::getegid() != 0 && ::setegid(0) != 0) return 2;

  // 1. Options.
  std::vector<std::string> argList;
  for (int i = 1; i < argc; ++i) argList.emplace_back(argv[i]);
  ParseOutcome opts = ParseArgs(argList, debugEnv);
  if (opts.help) {
    std::fputs((HelpText(ProgramName(argc > 0 && argv[0] ? argv[0] : ""), TerminalWidth()) + "\n").c_str(), stdout);
    return 0;
  }
  if (opts.err) {
    std::fflush(stdout);
    std::fputs((opts.err.Message() + "\n").c_str(), stderr);
    Abort(opts.err);
  }
  const Args args = opts.args;
  const bool debug = args.DoDebug;

  // 2 and 3. The version record, and the version options before anything
  // else is touched.
  auto [info, verErr] = version::Version();
  if (verErr) Abort(verErr);
  if (args.Version) {
    std::fputs((info.Short() + "\n").c_str(), stdout);
    return 0;
  }
  if (args.DetailVersion) {
    std::fputs((info.Detail() + "\n").c_str(), stdout);
    return 0;
  }

  // 4. The invoking user, by real user id.
  const uid_t uid = ::getuid();
  UserLookup found = LookupUserId(uid);
  if (!found || !*found) {
    Error err = found ? UnknownUserIdError(uid) : found.error();
    if (debug) Abort(err);
    PromptError(err);
    return 1;
  }
  const UserRecord user = **found;

  // 5. The logger.
  LoggerOptions logOpts;
  logOpts.debug = debug;
  logOpts.prefix = Format(logPrefixFmt, user.Username);
  logOpts.flags = stdlibLogFlags[debug ? 1 : 0];
  auto [log, logErr] = NewLogger(logOpts);
  if (logErr) Fatal(logErr, debug);

  log->Debug("main: Invoked with arguments: %#v", args);
  log->Debug("main: Getting configuration file.");

  // 7. The configuration.
  auto [cfg, cfgErr] = conf::ParseTallowfen({log});
  if (cfgErr) {
    log->Err("main: Received error when opening Ferrowin config file '%v': %v", conf::kConfPath, cfgErr);
    Fatal(cfgErr, debug);
  }
  log->Debug("main: Got Tallowfen configuration: %#v", *cfg);

  // 8. The authorized-keys path; only logged here; the eligibility check
  // resolves it again by itself.
  log->Debug("main: Canonizing authKeysFile '%v' for user '%v'.", cfg->AuthKeyFile, user.Username);
  std::string authKeysFile = cfg->AuthKeyFile;
  auto [authkeysExists, pathErr] = ResolveAuthKeysFile(authKeysFile, user);
  if (pathErr) {
    log->Err("main: Received error when canonizing authKeysFile '%v': %v", authKeysFile, pathErr);
    Fatal(pathErr, debug);
  }
  if (!authkeysExists)
    log->Debug("main: Auth keys file '%v' does not exist and no usable AuthorizedKeysCommand; disabling Tallowfen.",
               authKeysFile);
  log->Debug("main: authKeysFile resolved to path '%v'. Exists: %v", authKeysFile, authkeysExists);

  // 9. The management run.
  return ManagementRun(user, cfg, log, debug);
}

}  // namespace tf::cli
