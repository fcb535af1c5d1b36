// The termios port and SLIP on a real pseudo-terminal. The test holds the master side and plays
// the chip; the port opens the slave path as it would open /dev/ttyUSB0. A pty carries no modem
// lines, so DTR and RTS fail silently here; their sequences are checked in board_test.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "serial/serialport.h"
#include "serial/slip_port.h"

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

// The kernel's struct termios2, which asm/termbits.h declares but cannot be included beside
// termios.h: the test reads the speed the way the kernel keeps it.
struct linux_termios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long GET_TERMIOS2 = _IOR('T', 0x2A, linux_termios2);

int64_t ms_since(clock_type::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    serialport_reset_state();
    log_set_verbosity(LEVEL_WARNING);
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
  }

  void TearDown() override {
    serialport_reset_state();
    if (master_ >= 0) close(master_);
  }

  // Opens the port on the slave and checks that it worked, with nothing logged at -v or below.
  int open_port(int32_t rate = 115200) {
    testing::internal::CaptureStdout();
    const int handle = serialport_open(slave_.c_str(), rate);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GT(handle, 0);
    return handle;
  }

  // Discards input at debug level: what that printed, and in *took_ms how long it took.
  static std::string discard_at_debug(int64_t* took_ms) {
    log_set_verbosity(LEVEL_DEBUG);
    testing::internal::CaptureStdout();
    const auto start = clock_type::now();
    serialport_discard_input();
    *took_ms = ms_since(start);
    return testing::internal::GetCapturedStdout();
  }

  // Through the master, which reads the slave's attributes: the open port keeps other opens
  // of the slave out (TIOCEXCL) for anyone but root.
  termios slave_attributes() const {
    termios tio{};
    EXPECT_EQ(tcgetattr(master_, &tio), 0);
    return tio;
  }

  // The slave's output speed in bit/s as the kernel holds it, whatever the rate.
  uint32_t slave_speed() const {
    linux_termios2 tio{};
    EXPECT_EQ(ioctl(master_, GET_TERMIOS2, &tio), 0);
    return tio.c_ospeed;
  }

  // What the chip sends.
  void chip_sends(const bytes& data) const {
    ASSERT_EQ(write(master_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // What the chip received: exactly count bytes, or fewer when none come for 200 ms.
  bytes chip_receives(size_t count) const {
    bytes out(count);
    size_t got = 0;
    while (got < count) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) break;
      const ssize_t n = read(master_, out.data() + got, count - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // Waits until the port has input waiting.
  static void wait_for_input(int handle) {
    pollfd p{handle, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
  }

  int master_ = -1;
  std::string slave_;
};

bytes every_byte_value() {
  bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  return all;
}

TEST_F(Pty, OpenSetsRaw8N1WithoutFlowControl) {
  // Start from a cooked line with parity, two stop bits, hardware flow control and HUPCL.
  {
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    tio.c_cflag |= PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
    tio.c_iflag |= ICRNL | IXON;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    close(fd);
  }
  log_set_verbosity(LEVEL_DEBUG);
  testing::internal::CaptureStdout();
  EXPECT_GT(serialport_open(slave_.c_str(), 115200), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "opening port " + slave_ + " at 115200\n\ttcgetattr\n\ttcsetattr\n\tserial open\n");

  const termios tio = slave_attributes();
  EXPECT_EQ(tio.c_iflag, static_cast<tcflag_t>(IGNBRK));
  EXPECT_EQ(tio.c_oflag, 0u);
  EXPECT_EQ(tio.c_lflag, 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(tio.c_cflag & HUPCL, 0u);  // bits not named stay as they were
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 1);
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(serialport_get_timeout(), 1000u);
}

TEST_F(Pty, TheTenSpeeds) {
  const struct {
    int32_t rate;
    speed_t speed;
  } speeds[] = {
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (const auto& s : speeds) {
    SCOPED_TRACE(s.rate);
    open_port(s.rate);
    const termios tio = slave_attributes();
    EXPECT_EQ(cfgetispeed(&tio), s.speed);
    EXPECT_EQ(cfgetospeed(&tio), s.speed);
    EXPECT_EQ(serialport_close(), 1);
  }
}

// Rates outside the table keep their warning, and the line runs at exactly that rate: the
// slave's speed as the kernel holds it (termios2) is the rate, not the speed it had before.
TEST_F(Pty, OtherRatesWarnAndAreSetExactly) {
  for (int32_t rate : {74880, 300, 1234, 115201, 1500000, 2000000, 3000000}) {
    SCOPED_TRACE(rate);
    testing::internal::CaptureStdout();
    EXPECT_GT(serialport_open(slave_.c_str(), rate), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "warning: serialport_set_baudrate: baud rate " + std::to_string(rate) + " may not work\n");
    EXPECT_EQ(slave_speed(), static_cast<uint32_t>(rate));
    EXPECT_EQ(serialport_close(), 1);
  }
}

TEST_F(Pty, ChangingTheRateSetsItExactlyAndTryingOneGoesBack) {
  open_port(115200);
  testing::internal::CaptureStdout();
  EXPECT_EQ(serialport_try_baudrate(74880), 1);
  EXPECT_EQ(slave_speed(), 115200u);
  EXPECT_EQ(serialport_change_baudrate(74880), 1);
  EXPECT_EQ(slave_speed(), 74880u);
  EXPECT_EQ(serialport_change_baudrate(921600), 1);
  EXPECT_EQ(slave_speed(), 921600u);
  testing::internal::GetCapturedStdout();
}

TEST_F(Pty, TimeoutChangesAreLoggedOnlyWhenTheyChange) {
  open_port();
  log_set_verbosity(LEVEL_DEBUG);
  testing::internal::CaptureStdout();
  serialport_set_timeout(1000);
  serialport_set_timeout(250);
  serialport_set_timeout(250);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tsetting timeout 250\n");
  EXPECT_EQ(serialport_get_timeout(), 250u);
}

TEST_F(Pty, BytesTravelUnchangedBothWays) {
  open_port();
  const bytes all = every_byte_value();  // CR, LF, ^C, XON, XOFF, DEL, 0xFF and the rest

  chip_sends(all);
  bytes got(all.size());
  EXPECT_EQ(serialport_read(got.data(), static_cast<uint32_t>(got.size())), all.size());
  EXPECT_EQ(got, all);

  EXPECT_EQ(serialport_write(all.data(), static_cast<uint32_t>(all.size())), 256);
  serialport_drain();
  EXPECT_EQ(chip_receives(all.size() + 1), all);  // no output processing: nothing added
}

TEST_F(Pty, QuietLineReadEndsAfterTheLimit) {
  open_port();
  for (uint32_t limit : {0u, 300u}) {
    SCOPED_TRACE(limit);
    serialport_set_timeout(limit);
    uint8_t buffer[4];
    const auto start = clock_type::now();
    EXPECT_EQ(serialport_read(buffer, sizeof buffer), 0u);
    const int64_t took = ms_since(start);
    EXPECT_GE(took, static_cast<int64_t>(limit) - 5);
    EXPECT_LT(took, static_cast<int64_t>(limit) + 1500);  // one 0.1 s read past it, and slack
  }
}

TEST_F(Pty, LimitZeroMakesOneSystemRead) {
  const int handle = open_port();
  serialport_set_timeout(0);
  chip_sends({'a', 'b', 'c'});
  wait_for_input(handle);
  usleep(20000);  // let all three arrive
  uint8_t buffer[6] = {};
  EXPECT_EQ(serialport_read(buffer, 6), 3u);  // a second read would wait for more

  serialport_set_timeout(1000);
  chip_sends({'d', 'e', 'f'});
  EXPECT_EQ(serialport_read(buffer + 3, 3), 3u);
  EXPECT_EQ(std::string(buffer, buffer + 6), "abcdef");
}

TEST_F(Pty, ReadGathersBytesThatArriveInPieces) {
  open_port();
  std::thread chip([this] {
    for (char b : {'x', 'y', 'z'}) {
      usleep(150000);  // longer than one system read
      chip_sends({static_cast<uint8_t>(b)});
    }
  });
  uint8_t buffer[3] = {};
  EXPECT_EQ(serialport_read(buffer, 3), 3u);
  chip.join();
  EXPECT_EQ(std::string(buffer, buffer + 3), "xyz");
}

TEST_F(Pty, ReadWithoutPortReturnsAtOnce) {
  serialport_set_timeout(5000);
  uint8_t byte = 0;
  const auto start = clock_type::now();
  EXPECT_EQ(serialport_read(&byte, 1), 0u);
  EXPECT_LT(ms_since(start), 1000);
}

TEST_F(Pty, DrainAndDiscard) {
  const int handle = open_port();
  bytes noise(300, 'n');
  chip_sends(noise);
  wait_for_input(handle);
  usleep(20000);

  const bytes out = {'s', 'y', 'n', 'c'};
  ASSERT_EQ(serialport_write(out.data(), 4), 4);
  testing::internal::CaptureStdout();
  serialport_discard_input();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(chip_receives(5), out);  // output is drained, not dropped

  serialport_set_timeout(200);
  uint8_t byte = 0;
  EXPECT_EQ(serialport_read(&byte, 1), 0u);  // the noise is gone
  chip_sends({'k'});
  EXPECT_EQ(serialport_read(&byte, 1), 1u);  // later input is kept
  EXPECT_EQ(byte, 'k');
}

// A chip that never stops talking: one byte every 20 ms, so the line is never quiet for 0.1 s.
TEST_F(Pty, DiscardOnChattyLineStopsAtTheTimeBound) {
  open_port();
  std::atomic<bool> stop{false};
  std::thread chip([&] {
    while (!stop) {
      chip_sends({'.'});
      usleep(20000);
    }
  });
  int64_t took = 0;
  const std::string output = discard_at_debug(&took);
  stop = true;
  chip.join();
  EXPECT_GE(took, static_cast<int64_t>(SERIALPORT_DISCARD_LIMIT_MS) - 5);
  EXPECT_LT(took, static_cast<int64_t>(SERIALPORT_DISCARD_LIMIT_MS) + 3000);
  EXPECT_EQ(output.rfind("\tserialport_discard_input: line not quiet, stopped after ", 0), 0u) << output;
}

// A chip that sends as fast as the pty carries: the byte bound ends the discard, having taken
// exactly that many bytes off the line.
TEST_F(Pty, DiscardOnFloodedLineStopsAtTheByteBound) {
  open_port();
  const int flags = fcntl(master_, F_GETFL);
  ASSERT_EQ(fcntl(master_, F_SETFL, flags | O_NONBLOCK), 0);
  std::atomic<bool> stop{false};
  size_t sent = 0;
  std::thread chip([&] {
    const bytes block(4096, '#');
    while (!stop) {
      pollfd p{master_, POLLOUT, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = write(master_, block.data(), block.size());
      if (n > 0) sent += static_cast<size_t>(n);
    }
  });
  int64_t took = 0;
  const std::string output = discard_at_debug(&took);
  stop = true;
  chip.join();
  EXPECT_LT(took, static_cast<int64_t>(SERIALPORT_DISCARD_LIMIT_MS) + 3000);
  const std::string prefix = "\tserialport_discard_input: line not quiet, stopped after ";
  ASSERT_EQ(output.rfind(prefix, 0), 0u) << output;
  const size_t discarded = std::strtoul(output.c_str() + prefix.size(), nullptr, 10);
  if (discarded != SERIALPORT_DISCARD_LIMIT_BYTES) {
    // A heavily loaded machine moved fewer bytes through the pty than the bound in the time
    // allowed; then the time bound must have ended it.
    EXPECT_LT(discarded, SERIALPORT_DISCARD_LIMIT_BYTES);
    EXPECT_GE(took, static_cast<int64_t>(SERIALPORT_DISCARD_LIMIT_MS) - 5);
  }

  // Everything sent is either discarded or still waiting on the line.
  serialport_set_timeout(300);
  size_t left = 0;
  uint8_t buffer[4096];
  for (uint32_t n; (n = serialport_read(buffer, sizeof buffer)) > 0;) left += n;
  EXPECT_EQ(sent - left, discarded);
}

// A chip that stops reading while output is queued for it (a board that hung, a bridge that
// holds its output): the pseudo-terminal's buffer fills and the write waits for room. It ends at
// its bound, the line time of the bytes at the port's rate plus SERIALPORT_STALL_MS, with the
// message; from then on the port fails at once, and closing it does not wait.
TEST_F(Pty, AWriteToAChipThatStoppedReadingEndsAtItsBound) {
  open_port(921600);
  const bytes block(256 * 1024, 'w');
  const int64_t bound = (int64_t{256} * 1024 * 10 * 1000 + 921599) / 921600 + SERIALPORT_STALL_MS;  // 4845 ms
  testing::internal::CaptureStdout();
  const auto start = clock_type::now();
  const int32_t written = serialport_write(block.data(), static_cast<uint32_t>(block.size()));
  const int64_t took = ms_since(start);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int32_t>(block.size()));  // the pty holds some KiB, not 256
  EXPECT_GE(took, bound - 5);
  EXPECT_LT(took, bound + 2000);
  EXPECT_EQ(output, "error: sending 262144 bytes to " + slave_ + " (" + std::to_string(written) +
                        " sent): the port did not accept its output within 4.8 s: is another program holding the "
                        "line, or is the board's USB bridge stalled?\n");
  EXPECT_TRUE(serialport_stalled());

  testing::internal::CaptureStdout();
  const auto after = clock_type::now();
  uint8_t byte = 'x';
  EXPECT_EQ(serialport_write(&byte, 1), -1);
  EXPECT_FALSE(serialport_drain());
  serialport_discard_input();
  serialport_set_timeout(1000);
  EXPECT_EQ(serialport_read(&byte, 1), 0u);
  EXPECT_EQ(serialport_close(), 1);
  EXPECT_LT(ms_since(after), 500);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The same chip once it reads again: the bound is no limit on a line that moves.
TEST_F(Pty, AWriteLongerThanTheBufferGoesThroughToAChipThatReads) {
  open_port(921600);
  const bytes block(256 * 1024, 'r');
  std::thread chip([&] {
    usleep(300000);  // the buffer fills first
    size_t got = 0;
    uint8_t buffer[4096];
    while (got < block.size()) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(serialport_write(block.data(), static_cast<uint32_t>(block.size())), static_cast<int32_t>(block.size()));
  EXPECT_TRUE(serialport_drain());
  chip.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(serialport_stalled());
}

TEST_F(Pty, CloseTwice) {
  open_port();
  EXPECT_EQ(serialport_close(), 1);
  EXPECT_EQ(serialport_close(), 0);
}

TEST_F(Pty, ModemLinesAndBreakOnAPtyAreSilent) {
  open_port();
  testing::internal::CaptureStdout();
  serialport_set_dtr(true);
  serialport_set_rts(true);
  serialport_send_break();
  serialport_set_dtr(false);
  serialport_set_rts(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Pty, MissingDeviceLeavesNoPort) {
  const std::string device = "/nonexistent/quarvel-tty";
  serialport_set_device_dirs("/nonexistent", "/nonexistent");
  testing::internal::CaptureStdout();
  EXPECT_EQ(serialport_open(device.c_str(), 115200), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error: cannot access " + device +
                "\n\nerror: No such file or directory: no serial device is present (none of /nonexistent/ttyUSB*, "
                "/nonexistent/ttyACM*, /nonexistent/ttyS*)\n");
  EXPECT_EQ(serialport_get_timeout(), 0u);  // unchanged

  testing::internal::CaptureStdout();
  serialport_drain();
  serialport_discard_input();
  serialport_set_dtr(true);
  serialport_set_rts(true);
  EXPECT_FALSE(serialport_send_break());
  const uint8_t byte = 0xC0;
  EXPECT_LT(serialport_write(&byte, 1), 0);
  EXPECT_EQ(serialport_close(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Pty, PlainFileFailsStageOneAndKeepsItsDescriptor) {
  char path[] = "/tmp/quarvel-serial-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  testing::internal::CaptureStdout();
  EXPECT_EQ(serialport_open(path, 115200), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("error: setattr stage 1 failed\nerror: Inappropriate ioctl for device: ") + path +
                " is not a serial device\n");
  EXPECT_EQ(serialport_get_timeout(), 1000u);
  EXPECT_EQ(serialport_close(), 1);  // the descriptor was kept
  EXPECT_EQ(serialport_close(), 0);
  unlink(path);
}

// A missing device lists the serial devices that are there: USB adapters, then CDC-ACM boards,
// then the built-in UARTs that have hardware behind them, each family by number.
TEST_F(Pty, MissingDeviceListsTheDevicesPresent) {
  char root[] = "/tmp/quarvel-devices-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  const std::string dev = std::string(root) + "/dev";
  const std::string sys = std::string(root) + "/sys";
  ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
  for (const char* name : {"ttyS10", "ttyUSB10", "ttyS1", "ttyACM0", "ttyUSB2", "ttyS0", "ttyUSB", "ttyUSB1x", "tty3",
                           "ttySAC0", "ttyprintk"}) {
    const int fd = open((dev + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // ttyS1 is a slot without a UART; sysfs says nothing about ttyS10.
  for (const auto& [name, type] : {std::pair<const char*, const char*>{"ttyS0", "4\n"}, {"ttyS1", "0\n"}}) {
    ASSERT_EQ(mkdir((sys + "/" + name).c_str(), 0755), 0);
    const int fd = open((sys + "/" + name + "/type").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(fd, type, 2), 2);
    close(fd);
  }
  serialport_set_device_dirs(dev.c_str(), sys.c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(serialport_open((dev + "/ttyUSB0").c_str(), 115200), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error: cannot access " + dev + "/ttyUSB0\n\nerror: No such file or directory: serial devices present: " + dev +
                "/ttyUSB2 " + dev + "/ttyUSB10 " + dev + "/ttyACM0 " + dev + "/ttyS0 " + dev + "/ttyS10\n");
  std::filesystem::remove_all(root);
}

// The USB IDs of a port from sysfs, as the kernel lays them out: a CDC-ACM port's device is the
// USB interface, whose parent holds idVendor and idProduct; a bridge's ttyUSB node sits one
// level further down; a UART has none. The device is named through a link, as
// /dev/serial/by-id names it.
TEST_F(Pty, UsbIdsComeFromSysfs) {
  namespace fs = std::filesystem;
  char root[] = "/tmp/quarvel-usb-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  const fs::path base(root);
  const fs::path usb = base / "devices/usb1/1-1";
  fs::create_directories(usb / "1-1:1.0");
  fs::create_directories(base / "devices/usb1/1-2/1-2:1.0/ttyUSB0");
  fs::create_directories(base / "devices/platform/serial8250");
  auto put = [](const fs::path& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  };
  put(usb / "idVendor", "303a\n");
  put(usb / "idProduct", "1001\n");
  put(base / "devices/usb1/1-2/idVendor", "10c4\n");
  put(base / "devices/usb1/1-2/idProduct", "ea60\n");
  fs::create_directories(base / "dev");
  fs::create_directories(base / "sys/ttyACM0");
  fs::create_directories(base / "sys/ttyUSB0");
  fs::create_directories(base / "sys/ttyS0");
  fs::create_symlink(usb / "1-1:1.0", base / "sys/ttyACM0/device");
  fs::create_symlink(base / "devices/usb1/1-2/1-2:1.0/ttyUSB0", base / "sys/ttyUSB0/device");
  fs::create_symlink(base / "devices/platform/serial8250", base / "sys/ttyS0/device");
  for (const char* name : {"ttyACM0", "ttyUSB0", "ttyS0"}) put(base / "dev" / name, "");
  fs::create_symlink(base / "dev/ttyACM0", base / "dev/usb-Espressif_USB_JTAG");
  const std::string dev = base / "dev";
  const std::string sys = base / "sys";  // the port keeps the pointers
  serialport_set_device_dirs(dev.c_str(), sys.c_str());
  struct row {
    const char* device;
    bool found;
    uint16_t vendor, product;
  } rows[] = {
      {"dev/usb-Espressif_USB_JTAG", true, 0x303A, 0x1001},
      {"dev/ttyACM0", true, 0x303A, 0x1001},
      {"dev/ttyUSB0", true, 0x10C4, 0xEA60},
      {"dev/ttyS0", false, 0, 0},
      {"dev/missing", false, 0, 0},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.device);
    uint16_t vendor = 0;
    uint16_t product = 0;
    EXPECT_EQ(serialport_usb_id((base / w.device).c_str(), &vendor, &product), w.found);
    if (!w.found) continue;
    EXPECT_EQ(vendor, w.vendor);
    EXPECT_EQ(product, w.product);
  }
  fs::remove_all(base);
}

TEST(HardwareId, VendorAndProductFromTheText) {
  uint16_t vendor = 0;
  uint16_t product = 0;
  EXPECT_TRUE(serialport_parse_hardware_id("USB\\VID_303A&PID_1001&REV_0101", &vendor, &product));
  EXPECT_EQ(vendor, 0x303A);
  EXPECT_EQ(product, 0x1001);
  EXPECT_TRUE(serialport_parse_hardware_id("USB\\VID_10c4&PID_ea60", &vendor, &product));
  EXPECT_EQ(product, 0xEA60);
  for (const char* text : {"", "ACPI\\PNP0501", "USB\\VID_303A", "USB\\VID_30&PID_1001", "USB\\VID_303G&PID_1001"}) {
    EXPECT_FALSE(serialport_parse_hardware_id(text, &vendor, &product)) << text;
  }
}

// A port opened again while open (the first descriptor stays open, as it always has) is not kept
// out by its own earlier descriptor, and a later close releases it for the next program.
TEST_F(Pty, ReopeningTheOpenPortIsNotBusy) {
  open_port();
  open_port();
  EXPECT_EQ(serialport_close(), 1);
  const int other = open(slave_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the port is still locked after close";
  close(other);
}

// SLIP on the line itself.

TEST_F(Pty, SlipFrameOnTheLine) {
  open_port();
  const bytes header = {0x00, 0x08, 0xC0, 0xDB};
  ASSERT_EQ(serialport_send_C0(), 1);
  ASSERT_EQ(serialport_send_slip(header.data(), 4), 4u);
  ASSERT_EQ(serialport_send_C0(), 1);
  EXPECT_EQ(chip_receives(9), (bytes{0xC0, 0x00, 0x08, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}));
}

TEST_F(Pty, SlipLongBlocksOnTheLine) {
  open_port();
  const bytes markers(2047, 0xC0);
  ASSERT_EQ(serialport_send_slip(markers.data(), 2047), 2047u);
  bytes pairs;
  for (int i = 0; i < 2047; ++i) pairs.insert(pairs.end(), {0xDB, 0xDC});
  EXPECT_EQ(chip_receives(4095), pairs);

  bytes block;  // 2048 bytes: the byte-wise path
  for (int i = 0; i < 8; ++i) {
    const bytes all = every_byte_value();
    block.insert(block.end(), all.begin(), all.end());
  }
  ASSERT_EQ(serialport_send_slip(block.data(), 2048), 2048u);
  const bytes line = chip_receives(2048 + 16 + 1);
  ASSERT_EQ(line.size(), 2048u + 16u);  // eight C0 and eight DB, each as a pair
  bytes decoded;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == 0xDB) {
      decoded.push_back(line[++i] == 0xDC ? 0xC0 : 0xDB);
    } else {
      decoded.push_back(line[i]);
    }
  }
  EXPECT_EQ(decoded, block);
}

TEST_F(Pty, SlipReceiveFromTheLine) {
  open_port();
  chip_sends({0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0, 0xC0});
  uint8_t body[4] = {};
  EXPECT_EQ(serialport_receive_C0(), 1);
  EXPECT_EQ(serialport_receive_slip(body, 4), 4u);
  EXPECT_EQ(bytes(body, body + 4), (bytes{0x01, 0xC0, 0xDB, 0xC0}));
  EXPECT_EQ(serialport_receive_C0(), 1);
}

TEST_F(Pty, SlipReceiveFailuresOnTheLine) {
  open_port();
  serialport_set_timeout(200);
  chip_sends({0xDB, 0x01, 0x7E});
  uint8_t body[2] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(serialport_receive_slip(body, 2), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: unslip sequence wrong\n");

  log_set_verbosity(LEVEL_DEBUG);
  testing::internal::CaptureStdout();
  EXPECT_EQ(serialport_receive_C0(), 0);  // the byte after the bad pair
  EXPECT_EQ(serialport_receive_C0(), 0);  // quiet line: silent
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tserialport_receive_C0: 7E instead of C0\n");

  // The limit applies to each byte: two bytes come, the third never does.
  chip_sends({0x41, 0x42});
  uint8_t three[3] = {};
  testing::internal::CaptureStdout();
  const auto start = clock_type::now();
  EXPECT_EQ(serialport_receive_slip(three, 3), 0u);
  const int64_t took = ms_since(start);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: failed reading byte\n");
  EXPECT_GE(took, 195);
  EXPECT_LT(took, 3000);
  EXPECT_EQ(bytes(three, three + 3), (bytes{0x41, 0x42, 0x00}));  // decoded bytes stay
}

}  // namespace
