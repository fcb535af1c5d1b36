// The serial port on a POSIX system: termios for the line, TIOCMGET/TIOCMSET for the modem
// lines, flock and TIOCEXCL to keep other programs off an open port. The line is raw 8N1 with no
// flow control; reads use VMIN 0 and VTIME 1, so one system read waits at most 0.1 s for a
// first byte and the time limit of serialport_read is checked at least that often, without
// spinning.
//
// Speeds: the ten standard ones go through their B-constants. Any other rate is set exactly on
// Linux, through termios2 with BOTHER (74880, the ROM's boot-text rate, and the 1.5, 2 and 3
// Mbit/s of common USB bridges), after every tcsetattr, which knows only the B-constants. The
// speed is read back, so that a port that does not take a rate is an error, never a run at
// another speed.
//
// No call here waits without a bound. The device is opened without waiting for a carrier; a
// write waits for room in the terminal's buffer through poll() with a deadline (a reader that
// stopped, on a pseudo-terminal, fills it); the output the kernel holds is watched through
// TIOCOUTQ; and tcdrain, which the kernel lets wait as long as the device says it is still
// sending, is called only once that count is 0, under a timer that interrupts it. A change of
// speed, the break and the close all drain that way first (serialport.cpp) and then never make
// the kernel wait for the output.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "serial/linux_termios2.h"
#include "serial/port_system.h"
#include "serial/serialport.h"

namespace {

struct port_state {
  int handle = -1;     // descriptor of the open device; -1 when none is open
  termios settings{};  // the device's attributes as last read and changed
  uint32_t rate = 0;   // the speed of the record
  bool standard = true;  // rate is one of the B-constants of SPEEDS
  int error = 0;       // errno of the last failure to open or configure
  // Where the list of serial devices present comes from when a device is missing.
  const char* dev_dir = "/dev";
  const char* sys_tty_dir = "/sys/class/tty";
};

port_state state;

struct speed_entry {
  uint32_t rate;
  speed_t speed;
};

constexpr speed_entry SPEEDS[] = {
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

constexpr tcflag_t flags(unsigned long bits) { return static_cast<tcflag_t>(bits); }


// A rate without a B-constant, set exactly where the system can; false when it cannot.
bool set_other_speed(bool drained) {
  if (state.standard) return true;
#ifdef __linux__
  linux_termios2 tio{};
  if (ioctl(state.handle, GET_TERMIOS2, &tio) != 0) return false;
  tio.c_cflag = (tio.c_cflag & ~TERMIOS2_SPEED_BITS) | TERMIOS2_OTHER_SPEED;
  tio.c_ispeed = state.rate;
  tio.c_ospeed = state.rate;
  return ioctl(state.handle, drained ? SET_TERMIOS2_DRAINED : SET_TERMIOS2, &tio) == 0;
#else
  (void)drained;
  return false;
#endif
}

// tcsetattr of the record, then the exact speed when it has no B-constant.
bool apply_settings(int actions) {
  if (tcsetattr(state.handle, actions, &state.settings) != 0) return false;
  return set_other_speed(actions == TCSADRAIN);
}

// The signal of the timer that cuts tcdrain short: a real-time one that nothing else uses, whose
// handler does nothing, so that the interrupted call returns with EINTR.
extern "C" void on_drain_timer(int) {}

bool drain_timer_signal_installed = false;

// tcdrain, interrupted after timeout_ms by a timer aimed at the calling thread alone (the tests
// drive the port from threads of their own). False when it was interrupted or failed.
bool drain_within(uint32_t timeout_ms) {
#ifdef __linux__
  const int signal_number = SIGRTMIN;
  if (!drain_timer_signal_installed) {
    struct sigaction quiet {};
    quiet.sa_handler = on_drain_timer;
    sigemptyset(&quiet.sa_mask);
    if (sigaction(signal_number, &quiet, nullptr) != 0) return false;
    drain_timer_signal_installed = true;
  }
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal_number;
  event._sigev_un._tid = gettid();
  timer_t timer{};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  when.it_value.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  bool drained = false;
  if (timer_settime(timer, 0, &when, nullptr) == 0) {
    for (;;) {
      // A failure other than the interruption (a descriptor that is no terminal) leaves nothing
      // to wait for; another signal (the monitor's Ctrl-C) interrupts too, and the wait goes on
      // while time is left.
      if (tcdrain(state.handle) == 0 || errno != EINTR) {
        drained = true;
        break;
      }
      itimerspec left{};
      if (timer_gettime(timer, &left) != 0 || (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0)) break;
    }
  }
  timer_delete(timer);
  return drained;
#else
  // Without a timer for one thread, the kernel's own count must do.
  (void)timeout_ms;
  return true;
#endif
}

void set_modem_bit(int bit, bool on) {
  if (state.handle < 0) return;
  int bits = 0;
  if (ioctl(state.handle, TIOCMGET, &bits) < 0) return;
  if (on)
    bits |= bit;
  else
    bits &= ~bit;
  ioctl(state.handle, TIOCMSET, &bits);
}

// A line that has hung up (a USB adapter unplugged, the far end of a pseudo-terminal closed)
// answers every read at once with 0 bytes instead of waiting VTIME for one, and will never
// deliver again: a read loop that only watched the clock would spin until its time limit.
bool line_hung_up() {
  pollfd line{state.handle, POLLIN, 0};
  return poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The families of serial devices a board shows up as: USB adapters, USB CDC-ACM boards and the
// built-in UARTs, listed in this order.
constexpr const char* DEVICE_FAMILIES[] = {"ttyUSB", "ttyACM", "ttyS"};
constexpr size_t FAMILY_COUNT = sizeof DEVICE_FAMILIES / sizeof DEVICE_FAMILIES[0];
constexpr size_t UART_FAMILY = 2;

struct device_name {
  size_t family;
  unsigned long number;
};

// The number after a family's name, when the whole of name is that family and a number.
bool parse_device_name(const char* name, size_t family, unsigned long& number) {
  const size_t length = std::strlen(DEVICE_FAMILIES[family]);
  if (std::strncmp(name, DEVICE_FAMILIES[family], length) != 0) return false;
  const char* digits = name + length;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  number = std::strtoul(digits, &end, 10);
  return *end == '\0';
}

// The kernel makes a ttyS node for every UART slot it knows, with hardware behind it or not; a
// slot without a UART has type 0 (PORT_UNKNOWN) in sysfs. Where sysfs says nothing, the node
// counts as present.
bool uart_present(const char* name) {
  char path[512];
  if (std::snprintf(path, sizeof path, "%s/%.64s/type", state.sys_tty_dir, name) >= static_cast<int>(sizeof path)) {
    return true;
  }
  FILE* file = std::fopen(path, "r");
  if (!file) return true;
  int type = -1;
  const bool read = std::fscanf(file, "%d", &type) == 1;
  std::fclose(file);
  return !read || type != 0;
}

// The serial devices present in the device directory, as "/dev/ttyUSB0 /dev/ttyS0", by
// family and then by number; empty when there is none. Stops at the size of text.
void list_serial_devices(char* text, size_t size) {
  constexpr size_t MOST_DEVICES = 64;
  device_name found[MOST_DEVICES];
  size_t count = 0;
  text[0] = '\0';
  DIR* dir = opendir(state.dev_dir);
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    for (size_t family = 0; family < FAMILY_COUNT && count < MOST_DEVICES; ++family) {
      unsigned long number = 0;
      if (!parse_device_name(entry->d_name, family, number)) continue;
      if (family == UART_FAMILY && !uart_present(entry->d_name)) continue;
      found[count++] = {family, number};
    }
  }
  closedir(dir);
  std::sort(found, found + count, [](const device_name& a, const device_name& b) {
    return a.family != b.family ? a.family < b.family : a.number < b.number;
  });
  size_t used = 0;
  for (size_t i = 0; i < count && used < size; ++i) {
    const int n = std::snprintf(text + used, size - used, "%s%s/%s%lu", i ? " " : "", state.dev_dir,
                                DEVICE_FAMILIES[found[i].family], found[i].number);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
}

// Why a device could not be had and what to do about it, as one line after "cannot access".
void report_open_failure(const char* device, int error) {
  const char* reason = std::strerror(error);
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO: {
      char present[512];
      list_serial_devices(present, sizeof present);
      if (present[0] != '\0') {
        log_line(LEVEL_ERROR, "%s: serial devices present: %s", reason, present);
      } else {
        log_line(LEVEL_ERROR, "%s: no serial device is present (none of %s/ttyUSB*, %s/ttyACM*, %s/ttyS*)", reason,
                 state.dev_dir, state.dev_dir, state.dev_dir);
      }
      return;
    }
    case EACCES:
    case EPERM: {
      struct stat info{};
      if (stat(device, &info) != 0) break;
      const group* owners = getgrgid(info.st_gid);
      if ((info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && info.st_gid != 0 && owners) {
        log_line(LEVEL_ERROR, "%s: the device belongs to group %s; add your user to it (usermod -a -G %s $USER) "
                 "and log in again", reason, owners->gr_name, owners->gr_name);
      } else {
        const passwd* owner = getpwuid(info.st_uid);
        char uid[16];
        std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(info.st_uid));
        log_line(LEVEL_ERROR, "%s: the device's mode %04o lets only its owner %s read and write it", reason,
                 static_cast<unsigned>(info.st_mode & 07777), owner ? owner->pw_name : uid);
      }
      return;
    }
    case EBUSY:
    case EWOULDBLOCK:
      log_line(LEVEL_ERROR, "%s: another program has the port open (fuser -v %s names it)", std::strerror(EBUSY),
               device);
      return;
    case EISDIR:
    case ENOTTY:
      log_line(LEVEL_ERROR, "%s: %s is not a serial device", reason, device);
      return;
    default:
      break;
  }
  log_line(LEVEL_ERROR, "%s", reason);
}

// A port that another program holds is refused before anything touches its lines: that
// program may have flock()ed it (as serial terminals do), and from here on other programs
// cannot open it (TIOCEXCL; root still can). False, with errno set, when the port is held.
bool claim_port(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EINVAL) return false;
  ioctl(fd, TIOCEXCL);
  return true;
}

// The other end of claim_port, for a descriptor that is about to close or to be left behind.
void release_port(int fd) {
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
}

}  // namespace

int port_system_open(const char* device) {
  // A port opened earlier in the run stays open, but no longer keeps this one out.
  if (state.handle >= 0) release_port(state.handle);
  // O_NONBLOCK: a port whose carrier line is low would otherwise keep open() waiting for it until
  // CLOCAL is set; the descriptor blocks again at once, as reads and the timeouts expect.
  state.handle = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (state.handle >= 0) fcntl(state.handle, F_SETFL, fcntl(state.handle, F_GETFL) & ~O_NONBLOCK);
  if (state.handle >= 0 && !claim_port(state.handle)) {
    state.error = errno;
    close(state.handle);
    state.handle = -1;
    return -1;
  }
  state.error = errno;
  return state.handle;
}

bool port_system_is_open() { return state.handle >= 0; }

void port_system_get_settings() { tcgetattr(state.handle, &state.settings); }

// A rate without a B-constant leaves the record's speed bits alone; set_other_speed sets it.
void port_system_set_speed(uint32_t rate, bool) {
  state.rate = rate;
  state.standard = false;
  for (const speed_entry& entry : SPEEDS) {
    if (entry.rate != rate) continue;
    state.standard = true;
    cfsetispeed(&state.settings, entry.speed);
    cfsetospeed(&state.settings, entry.speed);
  }
}

uint32_t port_system_speed() {
#ifdef __linux__
  linux_termios2 tio{};
  if (ioctl(state.handle, GET_TERMIOS2, &tio) == 0) return tio.c_ospeed;
#endif
  termios now{};
  if (tcgetattr(state.handle, &now) != 0) return 0;
  const speed_t speed = cfgetospeed(&now);
  for (const speed_entry& entry : SPEEDS) {
    if (entry.speed == speed) return entry.rate;
  }
  return 0;
}

bool port_system_apply_raw() {
  termios& tio = state.settings;
  tio.c_iflag = IGNBRK;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag &= ~flags(PARENB | PARODD | CSTOPB);
  tio.c_cflag |= flags(CS8 | CREAD | CLOCAL);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;
  if (apply_settings(TCSANOW)) return true;
  state.error = errno;
  return false;
}

bool port_system_read_back() { return tcgetattr(state.handle, &state.settings) == 0; }

bool port_system_apply_no_flow_control() {
  state.settings.c_cflag &= ~flags(CRTSCTS);
  return apply_settings(TCSANOW);
}

bool port_system_apply_speed() { return apply_settings(TCSANOW); }

void port_system_report_failure(const char* device) { report_open_failure(device, state.error); }

int32_t port_system_read(uint8_t* buffer, uint32_t count) {
  const ssize_t n = read(state.handle, buffer, count);
  if (n == 0 && line_hung_up()) return -1;
  return static_cast<int32_t>(n);
}

// Non-blocking for the length of the write, so that a full buffer returns instead of waiting.
int32_t port_system_write(const uint8_t* data, uint32_t count, uint32_t timeout_ms) {
  const int flags = fcntl(state.handle, F_GETFL);
  if (flags < 0 || fcntl(state.handle, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  const uint32_t start = port_system_clock_ms();
  uint32_t written = 0;
  bool failed = false;
  while (written < count) {
    const ssize_t n = write(state.handle, data + written, count - written);
    if (n > 0) {
      written += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failed = true;
      break;
    }
    const uint32_t elapsed = port_system_clock_ms() - start;
    if (elapsed >= timeout_ms) break;
    pollfd room{state.handle, POLLOUT, 0};
    poll(&room, 1, static_cast<int>(timeout_ms - elapsed));
  }
  fcntl(state.handle, F_SETFL, flags);
  return failed && written == 0 ? -1 : static_cast<int32_t>(written);
}

uint32_t port_system_output_queued() {
  int queued = 0;
  if (ioctl(state.handle, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint32_t>(queued);
}

bool port_system_drain(uint32_t timeout_ms) { return drain_within(timeout_ms); }

void port_system_close() {
  tcflush(state.handle, TCIOFLUSH);
  release_port(state.handle);
  close(state.handle);
  state.handle = -1;
}

void port_system_set_line(port_line line, bool on) { set_modem_bit(line == port_line::dtr ? TIOCM_DTR : TIOCM_RTS, on); }

bool port_system_send_break() { return tcsendbreak(state.handle, 0) == 0; }

// The wall clock (gettimeofday), as the difference of two readings in 32 bits:
// (N.s - S.s) * 1000 + N.us / 1000 - S.us / 1000, wrapping alike on both builds.
uint32_t port_system_clock_ms() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec / 1000);
}

void port_system_sleep(uint32_t ms) { usleep(static_cast<useconds_t>(ms) * 1000u); }

void port_system_reset() {
  if (state.handle >= 0) {
    release_port(state.handle);
    close(state.handle);
  }
  state = port_state{};
}

// sysfs: /sys/class/tty/<name>/device is the USB interface of a CDC-ACM port (ttyACM*), or a
// node under the interface of a bridge (ttyUSB*); the USB device above it holds idVendor and
// idProduct. The name is that of the device the path leads to (/dev/serial/by-id/... links).
bool port_system_usb_id(const char* device, uint16_t& vendor, uint16_t& product) {
  char real[PATH_MAX];
  if (realpath(device, real) == nullptr) return false;
  const char* slash = std::strrchr(real, '/');
  const char* name = slash != nullptr ? slash + 1 : real;
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/%.64s/device", state.sys_tty_dir, name) >= static_cast<int>(sizeof path)) {
    return false;
  }
  char dir[PATH_MAX];
  if (realpath(path, dir) == nullptr) return false;
  for (int up = 0; up < 3; ++up) {
    unsigned ids[2] = {};
    bool found = true;
    const char* files[2] = {"idVendor", "idProduct"};
    for (int i = 0; i < 2 && found; ++i) {
      char file_path[PATH_MAX + 16];
      std::snprintf(file_path, sizeof file_path, "%s/%s", dir, files[i]);
      FILE* file = std::fopen(file_path, "r");
      found = file != nullptr && std::fscanf(file, "%x", &ids[i]) == 1;
      if (file != nullptr) std::fclose(file);
    }
    if (found) {
      vendor = static_cast<uint16_t>(ids[0]);
      product = static_cast<uint16_t>(ids[1]);
      return true;
    }
    char* last = std::strrchr(dir, '/');
    if (last == nullptr || last == dir) return false;
    *last = '\0';
  }
  return false;
}

void serialport_set_device_dirs(const char* dev_dir, const char* sys_tty_dir) {
  state.dev_dir = dev_dir;
  state.sys_tty_dir = sys_tty_dir;
}
