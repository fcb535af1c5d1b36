/*
 * Runs a program as a child process, with its standard output and error on one pipe and its input
 * on a pseudo-terminal or /dev/null. Output moves only while wait_for or wait runs: both call
 * read_some, which appends to out_, so a child that prints much in between can fill the pipe and
 * block. start comes first; wait reaps the child and sets pid_ to -1, which keeps signal and the
 * destructor from acting on a process that is gone.
 */
#include "tests/monitor/live_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

live_program::~live_program() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (terminal_ >= 0) close(terminal_);
}

bool live_program::start(const std::string& program, const std::vector<std::string>& args, bool terminal_input) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  std::string slave_path;
  if (terminal_input) {
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0 ||
        ptsname_r(terminal_, name, sizeof name) != 0) {
      return false;
    }
    slave_path = name;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A session of its own, so that the terminal can become its controlling terminal and
    // Ctrl-C typed on it reaches the program as a terminal's interrupt does.
    setsid();
    // Opened after setsid and without O_NOCTTY, the terminal becomes the new session's controlling
    // terminal.
    const int in = terminal_input ? open(slave_path.c_str(), O_RDWR) : open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive execv while the
    // originals close.
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // With the parent's own write end open, read_some would never see the end of the output.
  close(out_pipe[1]);
  out_fd_ = out_pipe[0];
  return pid_ > 0;
}

void live_program::read_some(int timeout_ms) {
  if (out_fd_ < 0) return;
  pollfd fd{out_fd_, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) <= 0) return;
  char buffer[4096];
  const ssize_t n = read(out_fd_, buffer, sizeof buffer);
  if (n > 0) {
    out_.append(buffer, static_cast<size_t>(n));
  } else {
    close(out_fd_);
    out_fd_ = -1;
  }
}

bool live_program::wait_for(const std::string& text, double timeout_s) {
  const double end = now_s() + timeout_s;
  while (out_.find(text) == std::string::npos) {
    if (now_s() >= end || out_fd_ < 0) return false;
    read_some(50);
  }
  return true;
}

// A program that stopped reading its terminal leaves the rest untyped after a second.
void live_program::type(const std::string& bytes) {
  if (terminal_ < 0) return;
  fcntl(terminal_, F_SETFL, fcntl(terminal_, F_GETFL) | O_NONBLOCK);
  const double end = now_s() + 1;
  for (size_t done = 0; done < bytes.size() && now_s() < end;) {
    const ssize_t n = write(terminal_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd room{terminal_, POLLOUT, 0};
      poll(&room, 1, 50);
    }
  }
}

void live_program::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

int live_program::wait(double timeout_s) {
  if (pid_ <= 0) return -1;
  const double end = now_s() + timeout_s;
  int status = 0;
  for (;;) {
    // Reading before each check keeps a child blocked on a full pipe moving, so that it can exit.
    read_some(20);
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (now_s() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
  }
  pid_ = -1;
  while (out_fd_ >= 0) read_some(200);
  // A child ended by a signal, the SIGKILL above included, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
