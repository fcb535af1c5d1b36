// The monitor (-cm) of the built program against the simulated chip: the chip's bytes passed on
// byte for byte, its crash dumps explained after them, the ends (the port closing, Ctrl-C, the
// exit key on a terminal) and keys typed on a terminal reaching the chip. Built for the Windows
// executable under wine too (tests/wine), which has no terminal input or signals from here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include <string>
#include <vector>

#include "tests/monitor/live_program.h"
#include "tests/support/files.h"
#include "tests/support/program_system.h"
#include "tests/support/romsim_process.h"

namespace {

const std::string MARK = "[quarvel] ";

std::string fixture(const std::string& name) { return fixture_path("monitor/" + name); }

// What the program's output holds for bytes the chip sent: the same bytes, except that under
// wine the runner passes CR LF on as LF.
std::string as_passed(std::string bytes) {
  if (!WINDOWS_PROGRAM) return bytes;
  for (size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at)) bytes.erase(at, 1);
  return bytes;
}

// The output of a monitor whose chip closes the line after printing: expected, then the line
// about the closed port, and exit status 0. Under wine the Windows program is not told that the
// pseudo-terminal behind its COM port has closed (wine's ReadFile reports a quiet line), so
// there the output up to the close is awaited and the program stopped.
void expect_until_port_closes(live_program& program, const std::string& expected) {
  if (WINDOWS_PROGRAM) {
    EXPECT_TRUE(program.wait_for(expected, 20));
    program.signal(SIGTERM);
    program.wait(10);
    EXPECT_EQ(program.out(), expected);
    return;
  }
  EXPECT_EQ(program.wait(20), 0);
  EXPECT_EQ(program.out(), expected + MARK + "the port closed\n");
}

class Monitor : public testing::Test {
 protected:
  // A chip that runs its application from the start with these options.
  void start_chip(const std::vector<std::string>& options) {
    std::vector<std::string> all = {"--app-running"};
    all.insert(all.end(), options.begin(), options.end());
    ASSERT_TRUE(sim_.start(all)) << sim_.error();
  }
  void start_monitor(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), {"-cp", sim_.pty()});
    ASSERT_TRUE(program_.start(QUARVEL_BINARY, args, terminal));
  }

  romsim_process sim_;
  live_program program_;
};

// Every byte value, the chip's CR LF and a line left open at the end; the monitor's own line
// about the closed port then starts a line of its own. At the boot text's 74880 too, where the
// simulator paces the line at the rate the program set (a rate outside the port's table of
// speeds, so the port warns that it may not work, as it does for every such rate). The text
// takes longer on the line than the half second the simulator waits after it before it closes
// the line, so that its last bytes must have arrived before the line closes.
class PassThrough : public Monitor, public testing::WithParamInterface<const char*> {};

TEST_P(PassThrough, TheChipsBytesArePassedOnAsTheyAre) {
  if (WINDOWS_PROGRAM && std::string(GetParam()) == "74880") {
    GTEST_SKIP() << "wine's COM ports on a pseudo-terminal take only the standard rates (74880 reads back as 38400)";
  }
  std::string bytes;
  for (int round = 0; round < 32; ++round) {
    for (int b = 0; b < 256; ++b) {
      if (b != '\n' && b != '\r') bytes += static_cast<char>(b);
    }
    bytes += "\r\n";
  }
  bytes += "no line end";
  ASSERT_TRUE(write_file(sim_.file("chip.bin"), bytes));
  start_chip({"--line-rate", "--crash-dump", sim_.file("chip.bin"), "--app-close"});
  start_monitor({"-cm", GetParam()});
  const std::string warning =
      std::string(GetParam()) == "74880" ? "warning: serialport_set_baudrate: baud rate 74880 may not work\n" : "";
  if (WINDOWS_PROGRAM) {
    expect_until_port_closes(program_, warning + as_passed(bytes));
  } else {
    expect_until_port_closes(program_, warning + bytes + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, PassThrough, testing::Values("115200", "74880"));

const std::string SDK_EXPLAINED =
    MARK + "exception 28 LoadProhibitedCause: a load from an address where nothing may be read (a null or wild pointer "
           "read)\n" +
    MARK + "epc1=0x40201022: led_setup+0x6 at blink.c:15\n";

// The SDK's dump with the ELF file opened by -eo, and with it given to -cm itself.
TEST_F(Monitor, ExplainsTheSdkDumpAfterItsLastLine) {
  const std::string dump = read_file(fixture("sdk_dump.txt"));
  const size_t end_of_dump = dump.find("depc=0x00000000\r\n") + 17;
  for (const bool as_argument : {false, true}) {
    romsim_process sim;
    ASSERT_TRUE(sim.start({"--app-running", "--crash-dump", fixture("sdk_dump.txt"), "--app-close"})) << sim.error();
    live_program program;
    const std::string elf = fixture("blink-dwarf5.elf");
    std::vector<std::string> args = {"-cp", sim.pty()};
    if (as_argument) {
      args.insert(args.end(), {"-cm", "115200", elf});
    } else {
      args.insert(args.end(), {"-eo", elf, "-cm", "115200"});
    }
    ASSERT_TRUE(program.start(QUARVEL_BINARY, args, false));
    SCOPED_TRACE(as_argument ? "ELF file given to -cm" : "ELF file opened by -eo");
    expect_until_port_closes(program,
                             as_passed(dump.substr(0, end_of_dump)) + SDK_EXPLAINED + as_passed(dump.substr(end_of_dump)));
  }
}

TEST_F(Monitor, ExplainsTheArduinoDumpAfterItsStackBlock) {
  start_chip({"--crash-dump", fixture("arduino_dump.txt"), "--app-close"});
  start_monitor({"-eo", fixture("blink-dwarf5.elf"), "-cm", "0"});
  const std::string dump = read_file(fixture("arduino_dump.txt"));
  const size_t end_of_dump = dump.find("<<<stack<<<\r\n") + 13;
  expect_until_port_closes(program_, as_passed(dump.substr(0, end_of_dump)) +
                                MARK + "exception 3 LoadStoreErrorCause: a load or store failed; on this chip usually a "
                                       "byte or 16-bit access to instruction RAM or to flash-mapped memory, which take "
                                       "only aligned 32-bit words\n" +
                                MARK + "epc1=0x40100045: call_user_start+0x1d at blink.c:24\n" +
                                MARK + "excvaddr=0x40201010: code, in the firmware's code, with no symbol or line "
                                       "information\n" +
                                MARK + "stack 0x40100062: call_user_start+0x3a at blink.c:30\n" +
                                MARK + "stack 0x4020104f: delay_ms+0x7 at blink.c:20\n" +
                                MARK + "stack 0x40201030: led_setup+0x14 at blink.c:16\n" +
                                MARK + "stack 0x40201056: delay_ms+0xe at blink.c:21\n" +
                                MARK + "stack 0x4010007d: call_user_start+0x55 at blink.c:28\n" +
                                as_passed(dump.substr(end_of_dump)));
}

TEST_F(Monitor, WithoutAnElfFileOneLineSaysWhatWouldExplainTheDump) {
  start_chip({"--crash-dump", fixture("sdk_dump.txt"), "--app-close"});
  start_monitor({"-cm", "115200"});
  const std::string dump = read_file(fixture("sdk_dump.txt"));
  const size_t end_of_dump = dump.find("depc=0x00000000\r\n") + 17;
  expect_until_port_closes(program_, as_passed(dump.substr(0, end_of_dump)) + MARK +
                                         "the firmware's ELF file (-eo FILE before -cm, or -cm RATE FILE) would explain "
                                         "this dump of exception 28 (LoadProhibitedCause)\n" +
                                         as_passed(dump.substr(end_of_dump)));
}

// A dump cut off in its stack block, with noise in it: passed on whole, explained as far as it
// goes when the port closes.
TEST_F(Monitor, ATruncatedGarbledDumpIsPassedOnAndExplainedAsFarAsItGoes) {
  if (WINDOWS_PROGRAM) GTEST_SKIP() << "the dump is explained when the port closes, which wine does not report";
  std::string dump = read_file(fixture("arduino_dump.txt"));
  dump = dump.substr(0, dump.find("3ffffdd0:")) + "3ffffdd0:  4020zz56 \xff\xfe\x00 40201056";
  ASSERT_TRUE(write_file(sim_.file("cut.txt"), dump));
  start_chip({"--crash-dump", sim_.file("cut.txt"), "--app-close"});
  start_monitor({"-eo", fixture("blink-dwarf5.elf"), "-cm", "115200"});
  EXPECT_EQ(program_.wait(20), 0);
  const std::string& out = program_.out();
  EXPECT_EQ(out.substr(0, as_passed(dump).size()), as_passed(dump));
  EXPECT_NE(out.find(MARK + "stack 0x40201030: led_setup+0x14 at blink.c:16\n"), std::string::npos) << out;
  EXPECT_NE(out.find(MARK + "the dump stopped before its end: explained as far as it came\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - (MARK.size() + 16)), MARK + "the port closed\n");
}

// After a write the application is started, as at the end of a run, and the monitor shows it.
TEST_F(Monitor, FollowsAWriteAndTheStartOfTheApplication) {
  ASSERT_TRUE(sim_.start({"--app-lines", "2", "--app-interval", "50", "--app-close"})) << sim_.error();
  ASSERT_TRUE(write_file(sim_.file("app.bin"), std::string(1000, '\x5a')));
  start_monitor({"-ca", "0x10000", "-cf", sim_.file("app.bin"), "-cm", "115200"});
  EXPECT_TRUE(program_.wait_for(as_passed("app: line 1\r\napp: line 2\r\n"), 30)) << program_.out();
  if (WINDOWS_PROGRAM) return;
  EXPECT_EQ(program_.wait(30), 0);
  const std::string& out = program_.out();
  EXPECT_EQ(out.substr(out.size() - (MARK.size() + 16)), MARK + "the port closed\n");
}

TEST_F(Monitor, ARateThatIsNoNumberIsRefused) {
  start_chip({});
  start_monitor({"-cm", "fast"});
  EXPECT_EQ(program_.wait(10), 2);
  EXPECT_EQ(program_.out(), "error: invalid baud rate: fast\n");
}

// Ctrl-C ends the monitor as asked: status 0, nothing lost before it.
TEST_F(Monitor, EndsOnCtrlC) {
  start_chip({"--app-lines", "100000", "--app-interval", "20"});
  start_monitor({"-cm", "115200"});
  ASSERT_TRUE(program_.wait_for("app: line 5\r\n"));
  program_.signal(SIGINT);
  EXPECT_EQ(program_.wait(5), 0);
  EXPECT_EQ(program_.out().find(MARK), std::string::npos) << program_.out();
}

// On a terminal: keys go to the chip (which answers each), Ctrl-C typed on the terminal ends the
// monitor, and so does the exit key, Ctrl-].
TEST_F(Monitor, OnATerminalKeysGoToTheChipAndTheExitKeyEndsIt) {
  start_chip({"--app-lines", "100000", "--app-interval", "20"});
  start_monitor({"-cm", "115200"}, true);
  ASSERT_TRUE(program_.wait_for("app: line 1\r\n"));
  EXPECT_NE(program_.out().find(MARK + "monitor on " + sim_.pty() + " at 115200 bit/s: Ctrl-] ends it"), std::string::npos)
      << program_.out();
  program_.type("a\x1a");  // Ctrl-Z goes to the chip too: it does not suspend the monitor
  ASSERT_TRUE(program_.wait_for("app: key 61\r\n")) << program_.out();
  ASSERT_TRUE(program_.wait_for("app: key 1a\r\n")) << program_.out();
  program_.type("\x1d");
  EXPECT_EQ(program_.wait(5), 0);
}

// A chip that is a bare pseudo-terminal the test holds: it writes what the chip prints, and
// reads nothing unless a test does.
struct bare_chip {
  bare_chip() {
    fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd >= 0 && grantpt(fd) == 0 && unlockpt(fd) == 0) path = ptsname(fd);
  }
  ~bare_chip() {
    if (fd >= 0) close(fd);
  }
  void prints(const std::string& text) const { EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  int fd = -1;
  std::string path;
};

// A chip that stops reading what the monitor sends it: the keys fill the line's buffer, and the
// write that finds no room ends at its bound (the line time of its bytes plus 2 s) with the
// message; the monitor ends with the run's failure status.
TEST(MonitorBareChip, KeysToAChipThatStoppedReadingEndTheMonitorAtTheBound) {
  if (WINDOWS_PROGRAM) GTEST_SKIP() << "the chip here is a bare pseudo-terminal, which wine offers as no COM port";
  const bare_chip chip;
  ASSERT_FALSE(chip.path.empty());
  live_program program;
  ASSERT_TRUE(program.start(QUARVEL_BINARY, {"-cp", chip.path, "-cm", "921600"}, true));
  ASSERT_TRUE(program.wait_for(MARK + "monitor on " + chip.path)) << program.out();
  const auto start = std::chrono::steady_clock::now();
  const std::string message =
      ": the port did not accept its output within 2.0 s: is another program holding the line, or is the board's USB "
      "bridge stalled?\n";
  while (program.out().find(message) == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    program.type(std::string(4096, 'k'));
    program.wait_for(message, 0.05);
  }
  EXPECT_EQ(program.wait(5), 2);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 2.0 + 3) << program.out();
  const size_t error = program.out().find("error: sending ");
  ASSERT_NE(error, std::string::npos) << program.out();
  EXPECT_EQ(program.out().find(" bytes to " + chip.path + " (", error), program.out().find(' ', error + 15)) << program.out();
  EXPECT_EQ(program.out().substr(program.out().size() - message.size()), message);
}

// A dump cut off in its stack block is explained before the line that shows it is over, or
// after a second in which no line came, whichever is first; never under the next dump.
class MonitorCutDump : public testing::Test {
 protected:
  void SetUp() override {
    if (WINDOWS_PROGRAM) GTEST_SKIP() << "the chip here is a bare pseudo-terminal, which wine offers as no COM port";
    ASSERT_FALSE(chip_.path.empty());
    ASSERT_TRUE(program_.start(QUARVEL_BINARY, {"-cp", chip_.path, "-eo", fixture("blink-dwarf5.elf"), "-cm", "115200"},
                               false));
    // The monitor has the port once a line the chip prints comes out.
    for (int i = 0; i < 50 && program_.out().find("app: up\r\n") == std::string::npos; ++i) {
      chip_.prints("app: up\r\n");
      program_.wait_for("app: up\r\n", 0.2);
    }
    ASSERT_NE(program_.out().find("app: up\r\n"), std::string::npos) << program_.out();
    program_.wait_for("never", 0.3);
    start_ = program_.out().size();
  }
  size_t start_ = 0;
  const std::string full_ = read_file(fixture("arduino_dump.txt"));
  const std::string cut_ = full_.substr(0, full_.find("3ffffdd0:"));
  const std::string cut_note_ = MARK + "the dump stopped before its end: explained as far as it came\n";
  bare_chip chip_;
  live_program program_;
};

TEST_F(MonitorCutDump, IsExplainedBeforeTheLineThatShowsItIsOver) {
  const struct {
    const char* what;
    std::string next;
  } rows[] = {
      {"boot text", " ets Jan  8 2013,rst cause:2, boot mode:(3,6)\r\n"},
      {"a new dump", full_.substr(full_.find("Exception (3)"))},
      {"a blank line", "\r\n"},
  };
  size_t from = start_;
  for (const auto& w : rows) {
    SCOPED_TRACE(w.what);
    const std::string after = std::string("app: after ") + w.what + "\r\n";
    chip_.prints(cut_ + w.next + after);
    ASSERT_TRUE(program_.wait_for(after, 5)) << program_.out();
    const std::string out = program_.out().substr(from);
    from = program_.out().size();
    ASSERT_EQ(out.substr(0, cut_.size()), cut_);
    const size_t note = out.find(cut_note_);
    ASSERT_NE(note, std::string::npos) << out;
    EXPECT_EQ(out.substr(cut_.size(), MARK.size() + 11), MARK + "exception 3") << out;
    // The line that showed the dump over comes right after its explanation.
    const std::string first_line = w.next.substr(0, w.next.find('\n') + 1);
    EXPECT_EQ(out.substr(note + cut_note_.size(), first_line.size()), first_line) << out;
    EXPECT_EQ(out.find(cut_note_, note + 1), std::string::npos) << out;
  }
}

TEST_F(MonitorCutDump, IsExplainedAfterASecondOfSilence) {
  chip_.prints(cut_);
  // Explained while the chip says nothing more.
  ASSERT_TRUE(program_.wait_for(cut_note_, 5)) << program_.out();
  const size_t explained = program_.out().size();
  chip_.prints(" ets Jan  8 2013,rst cause:2, boot mode:(3,6)\r\n");
  ASSERT_TRUE(program_.wait_for("boot mode:(3,6)\r\n", 5)) << program_.out();
  EXPECT_EQ(program_.out().substr(explained), " ets Jan  8 2013,rst cause:2, boot mode:(3,6)\r\n");
  EXPECT_EQ(program_.out().substr(program_.out().size() - cut_note_.size() - 47, cut_note_.size()), cut_note_);
}

TEST_F(Monitor, CtrlCTypedOnTheTerminalEndsIt) {
  start_chip({"--app-lines", "100000", "--app-interval", "20"});
  start_monitor({"-cm", "115200"}, true);
  ASSERT_TRUE(program_.wait_for("app: line 1\r\n"));
  program_.type("\x03");
  EXPECT_EQ(program_.wait(5), 0);
  EXPECT_EQ(program_.out().find("app: key 03"), std::string::npos);
}

}  // namespace
