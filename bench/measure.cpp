// measure: runs a program and reports its wall time, CPU time and peak memory.
//
//   measure OUTPUT PROGRAM [ARGS...]
//
// The program's standard output and error go to OUTPUT, its standard input is /dev/null. One
// line on standard output: wall seconds (from just before the fork to the reaped exit), user
// seconds, system seconds, max RSS in KiB, exit status (128 + N after signal N).
//
// A small program of its own rather than the benchmark's interpreter, because the peak memory
// that the kernel reports for a child also covers the process it was forked from until the exec.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: measure OUTPUT PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    std::perror("measure: open");
    return 2;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("measure: fork");
    return 2;
  }
  if (pid == 0) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("measure: wait4");
    return 2;
  }
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.9f %.6f %.6f %ld %d\n", seconds(end) - seconds(start), seconds(usage.ru_utime),
              seconds(usage.ru_stime), usage.ru_maxrss, code);
  return 0;
}
