// The termios serial port. The line is raw 8N1 with no flow control; reads use VMIN 0 and
// VTIME 1, so one system read waits at most 0.1 s for a first byte and the time limit of
// serialport_read is checked at least that often, without spinning.
#include "serial/serialport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

#include "log/log.h"

namespace {

struct port_state {
  int handle = -1;          // descriptor of the open device; -1 when none is open
  termios settings{};       // the device's attributes as last read and changed
  uint32_t timeout_ms = 0;  // how long serialport_read goes on waiting
};

port_state state;

struct speed_entry {
  uint32_t rate;
  speed_t speed;
};

constexpr speed_entry speeds[] = {
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

constexpr tcflag_t flags(unsigned long bits) { return static_cast<tcflag_t>(bits); }

// Milliseconds from start to now, in 32 bits. Only the low 32 bits of each term take part, so
// both builds wrap identically; a clock set backwards gives a huge unsigned value and ends the
// wait.
uint32_t elapsed_ms(const timeval& start, const timeval& now) {
  return static_cast<uint32_t>(now.tv_sec - start.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec / 1000) -
         static_cast<uint32_t>(start.tv_usec / 1000);
}

uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000);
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

}  // namespace

int serialport_open(const char* device, int32_t rate) {
  log_line(LEVEL_INFO, "opening port %s at %d", device, rate);
  state.handle = open(device, O_RDWR | O_NOCTTY);
  if (state.handle < 0) {
    log_line(LEVEL_ERROR, "cannot access %s\n", device);
    return 0;
  }

  // DTR first: on most boards it drives the chip's reset or boot-mode pin through a
  // transistor, and the chip should not see it change while the line is being set up.
  serialport_set_dtr(false);

  log_line(LEVEL_DEBUG, "tcgetattr");
  tcgetattr(state.handle, &state.settings);
  serialport_set_baudrate(static_cast<uint32_t>(rate));

  termios& tio = state.settings;
  tio.c_iflag = IGNBRK;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag &= ~flags(PARENB | PARODD | CSTOPB);
  tio.c_cflag |= flags(CS8 | CREAD | CLOCAL);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;
  state.timeout_ms = 1000;

  log_line(LEVEL_DEBUG, "tcsetattr");
  if (tcsetattr(state.handle, TCSANOW, &tio) != 0) {
    log_line(LEVEL_ERROR, "setattr stage 1 failed");
    return 0;
  }
  if (tcgetattr(state.handle, &tio) != 0) {
    log_line(LEVEL_ERROR, "getattr failed");
    return 0;
  }
  tio.c_cflag &= ~flags(CRTSCTS);
  if (tcsetattr(state.handle, TCSANOW, &tio) != 0) {
    log_line(LEVEL_ERROR, "setattr stage 2 failed");
    return 0;
  }
  log_line(LEVEL_DEBUG, "serial open");
  return state.handle;
}

int serialport_close() {
  if (state.handle < 0) return 0;
  tcdrain(state.handle);
  tcflush(state.handle, TCIOFLUSH);
  close(state.handle);
  state.handle = -1;
  return 1;
}

void serialport_set_baudrate(uint32_t rate) {
  speed_t speed = 0;
  bool known = false;
  for (const speed_entry& entry : speeds) {
    if (entry.rate == rate) {
      speed = entry.speed;
      known = true;
      break;
    }
  }
  if (!known) {
    log_line(LEVEL_WARNING, "serialport_set_baudrate: baud rate %d may not work", static_cast<int32_t>(rate));
    speed = static_cast<speed_t>(rate);
  }
  cfsetispeed(&state.settings, speed);
  cfsetospeed(&state.settings, speed);
}

int serialport_change_baudrate(uint32_t rate) {
  if (state.handle < 0) return 0;
  serialport_set_baudrate(rate);
  if (tcsetattr(state.handle, TCSADRAIN, &state.settings) != 0) {
    log_line(LEVEL_ERROR, "cannot set the port to %u bit/s", static_cast<unsigned>(rate));
    return 0;
  }
  log_line(LEVEL_DEBUG, "port now at %u bit/s", static_cast<unsigned>(rate));
  return 1;
}

void serialport_set_timeout(uint32_t ms) {
  if (ms == state.timeout_ms) return;
  log_line(LEVEL_DEBUG, "setting timeout %i", static_cast<int>(ms));
  state.timeout_ms = ms;
}

uint32_t serialport_get_timeout() { return state.timeout_ms; }

uint32_t serialport_read(uint8_t* buffer, uint32_t count) {
  timeval start{};
  gettimeofday(&start, nullptr);
  uint32_t received = 0;
  uint32_t elapsed = 0;
  do {
    ssize_t n = read(state.handle, buffer + received, count - received);
    if (n < 0 || (n == 0 && line_hung_up())) break;
    received += static_cast<uint32_t>(n);
    timeval now{};
    gettimeofday(&now, nullptr);
    elapsed = elapsed_ms(start, now);
  } while (received < count && elapsed < state.timeout_ms);
  return received;
}

int32_t serialport_write(const uint8_t* data, uint32_t count) {
  return static_cast<int32_t>(write(state.handle, data, count));
}

void serialport_drain() {
  if (state.handle >= 0) tcdrain(state.handle);
}

// A line that never stays quiet for 0.1 s (an application printing without pause, a noisy
// cable) would keep this loop reading for ever, so it stops after serialport_discard_limit_ms
// of wall time or serialport_discard_limit_bytes bytes, whichever comes first. The chip's boot
// text is a few hundred bytes, printed in well under a second even at 74880 bit/s (7488 bytes/s),
// and then the ROM waits silently: that is drained in full long before either bound. 2 s at
// 115200 bit/s is about 23 KiB, so at the usual speeds the time bound applies; the byte bound
// caps the fast speeds (64 KiB take 0.7 s at 921600 bit/s).
void serialport_discard_input() {
  if (state.handle < 0) return;
  tcdrain(state.handle);
  const uint64_t start = monotonic_ms();
  uint32_t discarded = 0;
  uint8_t byte = 0;
  while (read(state.handle, &byte, 1) > 0) {
    ++discarded;
    if (discarded >= serialport_discard_limit_bytes || monotonic_ms() - start >= serialport_discard_limit_ms) {
      log_line(LEVEL_DEBUG, "serialport_discard_input: line not quiet, stopped after %u bytes",
               static_cast<unsigned>(discarded));
      break;
    }
  }
}

void serialport_set_dtr(bool on) { set_modem_bit(TIOCM_DTR, on); }

void serialport_set_rts(bool on) { set_modem_bit(TIOCM_RTS, on); }

int serialport_send_break() { return tcsendbreak(state.handle, 0); }

// In steps of at most a second, so that the microsecond count never overflows; a negative
// length waits not at all.
void sleep_ms(int ms) {
  while (ms > 0) {
    const int step = ms > 1000 ? 1000 : ms;
    usleep(static_cast<useconds_t>(step) * 1000u);
    ms -= step;
  }
}

void serialport_reset_state() {
  if (state.handle >= 0) close(state.handle);
  state = port_state{};
}
