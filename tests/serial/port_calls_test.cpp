// The order in which the real quarvel treats its serial port, recorded by a preloaded shim
// (port_calls_shim.cpp) while it writes to the simulated chip: the port is locked against other
// programs at once, DTR is cleared before anything else touches the line (on most boards it
// drives the chip's reset or boot pin), and closing the port drops what was not read, then
// releases the lock, before the descriptor goes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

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

}  // namespace
