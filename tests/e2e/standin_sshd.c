/* A stand-in for the OpenSSH daemon in end-to-end tests, driven by files in
 * the directory of its own executable:
 *
 *   sshd -D [ARGS...]  stays in the foreground until killed; appends
 *                      "ready PID" to daemon.log once it accepts SIGHUP, then
 *                      "hup" to hup.log for every SIGHUP.
 *   sshd -t            appends its arguments, joined by blanks, as one line to
 *                      test.log, then exits with the number in test-result
 *                      (0 when the file is missing); the word "kill" there
 *                      makes it end by SIGKILL instead.
 */
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char dir[PATH_MAX];

static void append_line(const char *name, const char *line) {
  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path);
    exit(70);
  }
  char buf[4096];
  int n = snprintf(buf, sizeof buf, "%s\n", line);
  if (write(fd, buf, (size_t)n) != n) {
    perror(path);
    exit(70);
  }
  close(fd);
}

static int run_test(int argc, char **argv) {
  char line[2048] = "";
  for (int i = 1; i < argc; i++) {
    if (i > 1) strncat(line, " ", sizeof line - strlen(line) - 1);
    strncat(line, argv[i], sizeof line - strlen(line) - 1);
  }
  append_line("test.log", line);

  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/test-result", dir);
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char word[64] = "";
  if (!fgets(word, sizeof word, f)) word[0] = '\0';
  fclose(f);
  word[strcspn(word, " \t\r\n")] = '\0';
  if (strcmp(word, "kill") == 0) {
    raise(SIGKILL);
  }
  return atoi(word);
}

static int run_daemon(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  /* Blocked before "ready" is written, so no SIGHUP can be lost or kill us. */
  sigprocmask(SIG_BLOCK, &set, NULL);
  char line[64];
  snprintf(line, sizeof line, "ready %ld", (long)getpid());
  append_line("daemon.log", line);
  for (;;) {
    int sig = sigwaitinfo(&set, NULL);
    if (sig == SIGHUP) append_line("hup.log", "hup");
    else if (sig < 0 && errno != EINTR) return 70;
  }
}

int main(int argc, char **argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) {
    perror("readlink /proc/self/exe");
    return 70;
  }
  self[n] = '\0';
  snprintf(dir, sizeof dir, "%s", dirname(self));

  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-t") == 0) return run_test(argc, argv);
  }
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "-D", 2) == 0) return run_daemon();
  }
  fprintf(stderr, "usage: %s -D [ARGS...] | -t\n", argv[0]);
  return 64;
}
