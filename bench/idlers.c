/* Fills the process table for scripts/bench:
 *
 *   tf_idlers N
 *
 * Forks N children that wait for a signal and do nothing else, then prints
 * "ready" and waits itself. Each child rewrites its command line to
 * "idle-worker <index>", so that the table holds N distinct, short command
 * lines as a busy host would. Killing the process group ends them all.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s N\n", argv[0]);
    return 64;
  }
  long n = strtol(argv[1], NULL, 10);
  /* Room to rewrite the command line in place: argv strings are contiguous. */
  size_t room = (size_t)(argv[argc - 1] + strlen(argv[argc - 1]) - argv[0]);
  for (long i = 0; i < n; i++) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 70;
    }
    if (pid == 0) {
      char line[64];
      int len = snprintf(line, sizeof line, "idle-worker%c%ld", '\0', i);
      if ((size_t)len < room) {
        memset(argv[0], 0, room);
        memcpy(argv[0], line, (size_t)len);
      }
      for (;;) pause();
    }
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
