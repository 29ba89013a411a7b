/* Runs one command and reports what it cost, for scripts/bench:
 *
 *   tf_runstat [-t] [-l LOG] -- CMD [ARGS...]
 *
 * Prints one line "wall_us=N user_us=N sys_us=N maxrss_kb=N status=N
 * threads=N" to standard output. wall_us is the time from fork to the end of
 * the child; user_us and sys_us its CPU time (all its threads); maxrss_kb
 * the child's peak resident set (across its exec chain, as getrusage gives
 * it); status the exit status (128+N for signal N). With -t the child's
 * "Threads:" count is sampled continuously while it runs and the largest
 * value is reported (0 without -t); sampling keeps one CPU busy, so timed
 * runs should go without it. The child inherits the environment and
 * standard input; its standard output and error go to LOG (appended) when -l
 * is given, else they are inherited.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long threads_of(int fd) {
  char buf[4096];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char *at = strstr(buf, "\nThreads:");
  return at ? strtol(at + 9, NULL, 10) : -1;
}

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int usage(const char *self) {
  fprintf(stderr, "usage: %s [-t] [-l LOG] -- CMD [ARGS...]\n", self);
  return 64;
}

int main(int argc, char **argv) {
  int sample = 0, i = 1;
  const char *log = NULL;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "-t") == 0) {
      sample = 1;
    } else if (strcmp(argv[i], "-l") == 0 && i + 1 < argc) {
      log = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }
  if (i + 1 >= argc) return usage(argv[0]);
  char **cmd = argv + i + 1;

  int logFd = -1;
  if (log) {
    logFd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
      perror(log);
      return 70;
    }
  }
  fflush(stdout);

  long long start = now_us();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 70;
  }
  if (pid == 0) {
    if (logFd >= 0 && (dup2(logFd, 1) < 0 || dup2(logFd, 2) < 0)) _exit(126);
    execvp(cmd[0], cmd);
    perror(cmd[0]);
    _exit(127);
  }

  long maxThreads = 0;
  int status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  if (sample) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    for (;;) {
      pid_t r = wait4(pid, &status, WNOHANG, &ru);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        perror("wait4");
        return 70;
      }
      long t = fd >= 0 ? threads_of(fd) : -1;
      if (t > maxThreads) maxThreads = t;
    }
    if (fd >= 0) close(fd);
  } else {
    while (wait4(pid, &status, 0, &ru) < 0) {
      if (errno != EINTR) {
        perror("wait4");
        return 70;
      }
    }
  }
  long long wall = now_us() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  long long user = (long long)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec;
  long long sys = (long long)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec;
  printf("wall_us=%lld user_us=%lld sys_us=%lld maxrss_kb=%ld status=%d threads=%ld\n", wall, user, sys, ru.ru_maxrss,
         code, maxThreads);
  return 0;
}
