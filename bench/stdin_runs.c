/* Runs one command RUNS times, each with INPUT as its standard input and its output thrown
 * away, directly (no shell), and prints the mean wall time and the mean CPU time (user +
 * system, from the children's rusage) per run in milliseconds. For commands that read their
 * input from stdin, which hyperfine's -N cannot give them; CPU time is the steadier figure on a
 * machine that other work keeps busy.
 *   stdin_runs RUNS INPUT COMMAND [ARGS...] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

int main(int argc, char** argv) {
  if (argc < 4) {
    fputs("usage: stdin_runs RUNS INPUT COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  const int runs = atoi(argv[1]);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < runs; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open(argv[2], O_RDONLY);
      const int out = open("/dev/null", O_WRONLY);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      execv(argv[3], argv + 3);
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "stdin_runs: %s failed\n", argv[3]);
      return 1;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  const double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  printf("%.4f %.4f\n", wall * 1000 / runs, cpu * 1000 / runs);
  return 0;
}
