/*
 * Runs a program to its end or its time limit and returns its output, exit status and times. The
 * child gets a pipe for each of its two outputs and /dev/null as input; the parent drains both
 * pipes in one poll loop until they are closed or time is up, and only then reaps the child with
 * wait4, which also gives its processor time.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/test_data.h"

program_result run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd, double timeout_s) {
  program_result result;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec, so that a program started at the same time from another thread does not
  // inherit them and hold this one's output open (the child's dup2 copies clear the flag).
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  // QUARVEL_WRAPPER (words separated by blanks, for example "valgrind -q") runs the program
  // under another one; scripts/valgrind.sh sets it.
  std::vector<std::string> wrapper;
  if (const char* w = std::getenv("QUARVEL_WRAPPER")) {
    std::istringstream words(w);
    for (std::string word; words >> word;) wrapper.push_back(word);
  }
  std::vector<char*> argv;
  for (auto& word : wrapper) argv.push_back(word.data());
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const double start = monotonic_seconds();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The directory changes before exec, so a relative program path is looked up from cwd; a
    // wrapper without a slash is searched for in PATH.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (wrapper.empty()) {
      execv(program.c_str(), argv.data());
    } else {
      execvp(argv[0], argv.data());
    }
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const double left = start + timeout_s - monotonic_seconds();
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    // Both pipes are watched at once: reading one to its end first would block a child that fills
    // the other.
    const int ready = poll(fds, 2, static_cast<int>(left * 1000) + 1);
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come with bytes still unread, so the end is taken from read returning no
      // bytes, not from the flag.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  result.seconds = monotonic_seconds() - start;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // A child ended by a signal, such as the SIGKILL above, leaves status at -1.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}
