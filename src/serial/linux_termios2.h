// The kernel's struct termios2 (asm/termbits.h, which cannot be included beside termios.h): the
// termios fields, then the input and output speeds in bit/s, taken when the speed bits of
// c_cflag say BOTHER. The serial port sets a rate without a B-constant through it; the ROM
// simulator reads back the rate a host set. Linux only.
#pragma once

#ifdef __linux__
#include <sys/ioctl.h>
#include <termios.h>

struct linux_termios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
constexpr unsigned long GET_TERMIOS2 = _IOR('T', 0x2A, linux_termios2);
constexpr unsigned long SET_TERMIOS2 = _IOW('T', 0x2B, linux_termios2);
constexpr unsigned long SET_TERMIOS2_DRAINED = _IOW('T', 0x2C, linux_termios2);
constexpr tcflag_t TERMIOS2_SPEED_BITS = 0010017;  // CBAUD
constexpr tcflag_t TERMIOS2_OTHER_SPEED = 0010000;  // BOTHER
#endif
