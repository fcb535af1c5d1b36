// A shim preloaded into the real quarvel (LD_PRELOAD) that records what the program does to its
// serial port: the open, the lock on it, the modem-line requests, the attribute changes, the
// flushes and the close, one line each, in the file named by QUARVEL_PORT_CALLS_LOG. Only the descriptor opened
// on the path in QUARVEL_PORT_CALLS_PORT counts. A pseudo-terminal has no modem lines, so the
// shim keeps them itself: DTR and RTS raised by the open, as a real port's driver does, then
// changed by the requests, which never reach the terminal. With QUARVEL_PORT_CALLS_TIMES set,
// each modem-line record ends with the milliseconds since the open (" at 105").
//
// QUARVEL_PORT_CALLS_STALL makes the port a USB bridge that has stopped sending: "queue" keeps
// 4096 bytes in its output queue for ever (TIOCOUTQ), "drain" leaves the queue empty but never
// reports the last byte sent (tcdrain waits until a signal interrupts it).
//
// The declarations come from the system headers, read without large-file renaming and without
// the fortified inline wrappers, so that each function here is the one the program calls.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

int port_fd = -1;
int modem_bits = 0;
timespec opened_at{};

long ms_since_open() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - opened_at.tv_sec) * 1000 + (now.tv_nsec - opened_at.tv_nsec) / 1000000;
}

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));

void record(const char* format, ...) {
  const char* path = getenv("QUARVEL_PORT_CALLS_LOG");
  if (!path) return;
  FILE* log = fopen(path, "a");
  if (!log) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(log, format, ap);
  va_end(ap);
  fputc('\n', log);
  fclose(log);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int opened(int fd, const char* path) {
  const char* port = getenv("QUARVEL_PORT_CALLS_PORT");
  if (fd >= 0 && port && strcmp(path, port) == 0) {
    port_fd = fd;
    modem_bits = TIOCM_DTR | TIOCM_RTS;
    clock_gettime(CLOCK_MONOTONIC, &opened_at);
    record("open");
  }
  return fd;
}

bool stalls(const char* how) {
  const char* stall = getenv("QUARVEL_PORT_CALLS_STALL");
  return stall && strcmp(stall, how) == 0;
}

void record_lines(const char* request) {
  if (getenv("QUARVEL_PORT_CALLS_TIMES")) {
    record("%s dtr=%d rts=%d at %ld", request, (modem_bits & TIOCM_DTR) ? 1 : 0, (modem_bits & TIOCM_RTS) ? 1 : 0,
           ms_since_open());
    return;
  }
  record("%s dtr=%d rts=%d", request, (modem_bits & TIOCM_DTR) ? 1 : 0, (modem_bits & TIOCM_RTS) ? 1 : 0);
}

}  // namespace

// open and open64 alike (file-local): the real call, then the port's descriptor noted when it is the port.
static int open_through(const char* name, const char* path, int flags, va_list ap) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  return opened(next<int (*)(const char*, int, ...)>(name)(path, flags, mode), path);
}

extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_through("open", path, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_through("open64", path, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (fd == port_fd && port_fd >= 0) {
    int* bits = static_cast<int*>(arg);
    switch (request) {
      case TIOCMGET:
        *bits = modem_bits;
        record_lines("TIOCMGET");
        return 0;
      case TIOCMSET:
        modem_bits = *bits;
        record_lines("TIOCMSET");
        return 0;
      case TIOCMBIS:
        modem_bits |= *bits;
        record_lines("TIOCMBIS");
        return 0;
      case TIOCMBIC:
        modem_bits &= ~*bits;
        record_lines("TIOCMBIC");
        return 0;
      case TIOCEXCL:
        record("TIOCEXCL");
        break;
      case TIOCNXCL:
        record("TIOCNXCL");
        break;
      case TIOCOUTQ:
        if (!stalls("queue")) break;
        *bits = 4096;
        return 0;
      default:
        break;
    }
  }
  return next<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, arg);
}

extern "C" int flock(int fd, int operation) noexcept {
  if (fd == port_fd && port_fd >= 0) {
    const int kind = operation & ~LOCK_NB;
    record("flock %s%s", kind == LOCK_EX ? "exclusive" : kind == LOCK_SH ? "shared" : kind == LOCK_UN ? "unlock" : "?",
           (operation & LOCK_NB) ? " nonblocking" : "");
  }
  return next<int (*)(int, int)>("flock")(fd, operation);
}

extern "C" int tcsetattr(int fd, int actions, const struct termios* t) noexcept {
  if (fd == port_fd && port_fd >= 0) record("tcsetattr");
  return next<int (*)(int, int, const struct termios*)>("tcsetattr")(fd, actions, t);
}

extern "C" int tcflush(int fd, int queue) noexcept {
  if (fd == port_fd && port_fd >= 0) {
    record("tcflush %s", queue == TCIFLUSH ? "input" : queue == TCOFLUSH ? "output" : "both");
  }
  return next<int (*)(int, int)>("tcflush")(fd, queue);
}

extern "C" int tcdrain(int fd) {
  if (fd == port_fd && port_fd >= 0 && stalls("drain")) {
    poll(nullptr, 0, -1);
    errno = EINTR;
    return -1;
  }
  return next<int (*)(int)>("tcdrain")(fd);
}

extern "C" int close(int fd) {
  if (fd == port_fd && port_fd >= 0) {
    record("close");
    port_fd = -1;
  }
  return next<int (*)(int)>("close")(fd);
}
