// The order in which the real quarvel treats its serial port, recorded by a preloaded shim
// (port_calls_shim.cpp) while it writes to the simulated chip: the port is locked against other
// programs at once, DTR is cleared before anything else touches the line (on most boards it
// drives the chip's reset or boot pin), and closing the port drops what was not read, then
// releases the lock, before the descriptor goes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/romsim_process.h"
#include "tests/support/run_program.h"
#include "tests/support/test_data.h"

namespace {

TEST(PortCalls, DtrClearedFirstAndUnreadInputFlushedAtClose) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
  if (getenv("QUARVEL_WRAPPER")) GTEST_SKIP() << "the shim is preloaded into quarvel itself, not into a wrapper";
  temp_dir work;
  write_file(work.file("f.bin"), test_bytes(100, 1));
  romsim_process sim;
  ASSERT_TRUE(sim.start()) << sim.error();
  const std::string log = work.file("calls.log");
  setenv("QUARVEL_PORT_CALLS_LOG", log.c_str(), 1);
  setenv("QUARVEL_PORT_CALLS_PORT", sim.pty().c_str(), 1);
  setenv("LD_PRELOAD", QUARVEL_PORT_CALLS_SHIM, 1);
  const program_result r = run_program(QUARVEL_BINARY, {"-cp", sim.pty(), "-cf", "f.bin"}, work.path());
  unsetenv("LD_PRELOAD");
  unsetenv("QUARVEL_PORT_CALLS_PORT");
  unsetenv("QUARVEL_PORT_CALLS_LOG");
  EXPECT_EQ(sim.stop(), 0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Opened with DTR and RTS raised, as a real port's driver leaves them, and locked (which
  // leaves the lines as they are): DTR goes down before the line is configured; at the end of
  // the run the unread answers are dropped, the lock is given up, then the port is closed.
  EXPECT_EQ(read_file(log),
            "open\n"
            "flock exclusive nonblocking\n"
            "TIOCEXCL\n"
            "TIOCMGET dtr=1 rts=1\n"
            "TIOCMSET dtr=0 rts=1\n"
            "tcsetattr\n"
            "tcsetattr\n"
            "tcflush both\n"
            "TIOCNXCL\n"
            "flock unlock\n"
            "close\n");
}

// The USB-Serial/JTAG reset on the ESP32-C3's simulated ROM, through the real port module: the
// pairs (RTS, DTR) that the chip reads go (0,0) (0,1), held 100 ms, (1,1) (1,0), held 100 ms,
// (0,0) before the SYNC; at the end of a run that wrote, (0,0) (1,0), 100 ms, (0,0) starts the
// application.
TEST(PortCalls, UsbSerialJtagResetLinesAndTheirTimes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
  if (getenv("QUARVEL_WRAPPER")) GTEST_SKIP() << "the shim is preloaded into quarvel itself, not into a wrapper";
  temp_dir work;
  write_file(work.file("f.bin"), test_bytes(3000, 1));
  romsim_process sim;
  ASSERT_TRUE(sim.start({"--chip", "esp32c3"})) << sim.error();
  const std::string log = work.file("calls.log");
  setenv("QUARVEL_PORT_CALLS_LOG", log.c_str(), 1);
  setenv("QUARVEL_PORT_CALLS_PORT", sim.pty().c_str(), 1);
  setenv("QUARVEL_PORT_CALLS_TIMES", "1", 1);
  setenv("LD_PRELOAD", QUARVEL_PORT_CALLS_SHIM, 1);
  const program_result r = run_program(QUARVEL_BINARY, {"-cp", sim.pty(), "-cd", "usbjtag", "-cf", "f.bin"}, work.path());
  unsetenv("LD_PRELOAD");
  unsetenv("QUARVEL_PORT_CALLS_TIMES");
  unsetenv("QUARVEL_PORT_CALLS_PORT");
  unsetenv("QUARVEL_PORT_CALLS_LOG");
  EXPECT_EQ(sim.stop(), 0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The modem-line records after the open's own (which clears DTR): the pair each one leaves
  // and when.
  std::istringstream lines(read_file(log));
  std::vector<std::string> pairs;
  std::vector<long> times;
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    int dtr = 0;
    int rts = 0;
    long at = 0;
    char request[16];
    if (std::sscanf(line.c_str(), "%15s dtr=%d rts=%d at %ld", request, &dtr, &rts, &at) != 4) continue;
    if (std::string(request) == "TIOCMGET") continue;
    if (first) {  // the open's DTR off
      first = false;
      continue;
    }
    pairs.push_back(std::to_string(rts) + std::to_string(dtr));
    times.push_back(at);
  }
  ASSERT_EQ(pairs, (std::vector<std::string>{"00", "00", "01", "11", "10", "00", "00", "00", "10", "00"}))
      << read_file(log);
  // Held: the flag set 100 ms before the reset, the reset 100 ms, the application's reset 100 ms.
  EXPECT_GE(times[3] - times[2], 100);
  EXPECT_GE(times[5] - times[4], 100);
  EXPECT_GE(times[9] - times[8], 100);
}

// A USB bridge that stops sending (see the shim): the first wait for output ends at its bound,
// the line time of what the bridge holds plus SERIALPORT_STALL_MS, with the message; the chip is
// asked nothing more and the run fails soon after. The monitor's end waits for the output still
// on its way the same way.
TEST(PortCalls, ABridgeThatStopsSendingEndsTheRunAtTheBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
  if (getenv("QUARVEL_WRAPPER")) GTEST_SKIP() << "the shim is preloaded into quarvel itself, not into a wrapper";
  struct row {
    const char* stall;
    bool monitor;
    const char* step;    // what the message names, after the port's path
    const char* within;  // the bound in the message
    double bound_s;
  };
  const row rows[] = {
      // 4096 bytes at 115200 bit/s are 356 ms on the line.
      {"queue", false, " to leave before dropping its input", "2.4", 2.356},
      {"drain", false, " to leave before dropping its input", "2.0", 2.0},
      {"queue", true, "", "2.4", 2.356},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(std::string(w.stall) + (w.monitor ? " monitor" : " write"));
    temp_dir work;
    write_file(work.file("f.bin"), test_bytes(100, 1));
    romsim_process sim;
    ASSERT_TRUE(w.monitor ? sim.start({"--app-running", "--app-lines", "1", "--app-interval", "10", "--app-close"})
                          : sim.start())
        << sim.error();
    setenv("QUARVEL_PORT_CALLS_PORT", sim.pty().c_str(), 1);
    setenv("QUARVEL_PORT_CALLS_STALL", w.stall, 1);
    setenv("LD_PRELOAD", QUARVEL_PORT_CALLS_SHIM, 1);
    const std::vector<std::string> args =
        w.monitor ? std::vector<std::string>{"-cp", sim.pty(), "-cm", "115200"}
                  : std::vector<std::string>{"-cp", sim.pty(), "-cf", "f.bin"};
    const program_result r = run_program(QUARVEL_BINARY, args, work.path(), 30);
    unsetenv("LD_PRELOAD");
    unsetenv("QUARVEL_PORT_CALLS_STALL");
    unsetenv("QUARVEL_PORT_CALLS_PORT");
    sim.stop();
    EXPECT_EQ(r.status, 2) << r.out;
    const std::string message = std::string(w.monitor ? "error: closing " + sim.pty()
                                                      : "error: waiting for the bytes sent to " + sim.pty() + w.step) +
                                ": the port did not accept its output within " + w.within +
                                " s: is another program holding the line, or is the board's USB bridge stalled?\n";
    EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
    EXPECT_GE(r.seconds, w.bound_s - 0.01);
    EXPECT_LT(r.seconds, w.bound_s + 3) << r.out;
    if (!w.monitor) {
      EXPECT_EQ(r.out, message +
                           "warning: espcomm_sync failed\n"
                           "error: espcomm_open failed\n"
                           "error: espcomm_upload_mem failed\n");
      EXPECT_TRUE(sim.requests().empty());
    }
  }
}

}  // namespace
