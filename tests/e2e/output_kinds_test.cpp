// What stands at an output path decides how a command writes there: a regular file is replaced
// whole once all of it is known good (-cg writes FILE.part and renames it), a symbolic link is
// followed to its target, a device, FIFO or terminal is written directly and stays what it is,
// and a directory or a path in a missing directory fails, for -cg before the chip is touched.
// -es and -bo write in place, through links and into devices, as they always have.
//
// Each case runs the built program with the output path of one kind and reads back what arrived
// there: the file, the link's target, the bytes a FIFO's reader or a terminal's other side got.
// -cg reads the flash of the simulated chip through the flasher on the emulated CPU.
#include <gtest/gtest.h>

#include "flashemu.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/romsim_process.h"
#include "tests/support/run_program.h"
#include "tests/support/test_data.h"

namespace {

enum class kind { regular, link, device, fifo, terminal, directory, missing_directory };

const char* kind_name(kind k) {
  switch (k) {
    case kind::regular: return "regular_file";
    case kind::link: return "symbolic_link";
    case kind::device: return "device";
    case kind::fifo: return "fifo";
    case kind::terminal: return "terminal";
    case kind::directory: return "directory";
    case kind::missing_directory: return "missing_directory";
  }
  return "";
}

enum class command { cg, es, bo };

const char* command_name(command c) {
  switch (c) {
    case command::cg: return "read_flash_cg";
    case command::es: return "dump_section_es";
    case command::bo: return "image_bo";
  }
  return "";
}

struct output_case {
  command cmd;
  kind k;
};

void PrintTo(const output_case& c, std::ostream* os) { *os << command_name(c.cmd) << " into " << kind_name(c.k); }

std::string case_name(const testing::TestParamInfo<output_case>& info) {
  return std::string(command_name(info.param.cmd)) + "_into_" + kind_name(info.param.k);
}

constexpr uint32_t FLASH_SIZE = 1u << 20;
constexpr uint32_t READ_AT = 0x1000;
constexpr uint32_t READ_SIZE = 0x2000;
const std::string BLINK = fixture_path("firmware/blink.elf");

// Reads what arrives on fd until told to stop and nothing more comes.
class collector {
 public:
  explicit collector(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~collector() { finish(); }
  const std::string& finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  void run() {
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const bool stopping = done_;
      if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) {
          bytes_.append(buffer, static_cast<size_t>(n));
          continue;
        }
      }
      if (stopping) return;
    }
  }

  int fd_;
  std::atomic<bool> done_{false};
  std::string bytes_;
  std::thread thread_;
};

// The output path of a kind, made in work, and what arrived there once the program ran.
class output_path {
 public:
  output_path(kind k, const temp_dir& work) : kind_(k) {
    switch (k) {
      case kind::regular:
        path_ = work.file("out.bin");
        write_file(path_, "old contents");
        break;
      case kind::link:
        target_ = work.file("target.bin");
        write_file(target_, "old contents");
        path_ = work.file("link.bin");
        EXPECT_EQ(symlink("target.bin", path_.c_str()), 0);
        break;
      case kind::device:
        // A twin of /dev/null: a regression replaces this node, not the system's.
        path_ = work.file("null");
        made_ = mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        break;
      case kind::fifo:
        path_ = work.file("fifo");
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
        reader_ = std::make_unique<collector>(fd_);
        break;
      case kind::terminal: {
        int terminal = -1;
        EXPECT_EQ(openpty(&fd_, &terminal, nullptr, nullptr, nullptr), 0);
        termios raw;
        tcgetattr(terminal, &raw);
        cfmakeraw(&raw);
        tcsetattr(terminal, TCSANOW, &raw);
        terminal_ = terminal;  // held open, so that the raw settings stay
        path_ = ttyname(terminal);
        reader_ = std::make_unique<collector>(fd_);
        break;
      }
      case kind::directory:
        path_ = work.path();
        break;
      case kind::missing_directory:
        path_ = work.file("no/dir/out.bin");
        break;
    }
  }
  ~output_path() {
    if (reader_) reader_->finish();
    if (fd_ >= 0) close(fd_);
    if (terminal_ >= 0) close(terminal_);
  }

  bool usable() const { return kind_ != kind::device || made_; }
  const std::string& path() const { return path_; }
  bool fails() const { return kind_ == kind::directory || kind_ == kind::missing_directory; }

  // What arrived, after the program ended; checks that the path is still of its kind.
  std::string arrived() {
    struct stat info;
    switch (kind_) {
      case kind::regular:
        return read_file(path_);
      case kind::link:
        EXPECT_EQ(lstat(path_.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
        EXPECT_FALSE(file_exists(target_ + ".part"));
        return read_file(target_);
      case kind::device:
        EXPECT_EQ(lstat(path_.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device node was replaced";
        return "";
      case kind::fifo:
        EXPECT_EQ(lstat(path_.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
        return reader_->finish();
      case kind::terminal:
        return reader_->finish();
      case kind::directory:
      case kind::missing_directory:
        break;
    }
    return "";
  }

 private:
  kind kind_;
  std::string path_;
  std::string target_;
  bool made_ = false;
  int fd_ = -1;
  int terminal_ = -1;
  std::unique_ptr<collector> reader_;
};

class OutputKinds : public testing::TestWithParam<output_case> {};

TEST_P(OutputKinds, Runs) {
  const output_case c = GetParam();
  if (c.cmd == command::cg && flashemu_available("") == 0) {
    GTEST_SKIP() << "the emulator is not built";
  }
  temp_dir work;
  output_path out(c.k, work);
  if (!out.usable()) {
    GTEST_SKIP() << "making a device node needs root";
  }

  std::string expected;
  program_result r;
  romsim_process sim;
  if (c.cmd == command::cg) {
    const std::string initial = test_bytes(FLASH_SIZE, 5);
    expected = initial.substr(READ_AT, READ_SIZE);
    write_file(sim.file("flash.bin"), initial);
    ASSERT_TRUE(sim.start({"--flash-file", sim.file("flash.bin"), "--flash-size", "1M", "--line-rate"})) << sim.error();
    r = run_program(QUARVEL_BINARY, {"-cp", sim.pty(), "-cs", "0", "-ca", "0x1000", "-cg", "0x2000", out.path()},
                    work.path(), 120);
  } else if (c.cmd == command::es) {
    expected = read_file(fixture_path("firmware/blink.text.bin"));
    r = run_program(QUARVEL_BINARY, {"-eo", BLINK, "-es", ".text", out.path()}, work.path());
  } else {
    ASSERT_EQ(run_program(QUARVEL_BINARY, {"-eo", BLINK, "-bo", "reference.bin", "-bs", ".text", "-bc"}, work.path()).status,
              0);
    expected = read_file(work.file("reference.bin"));
    r = run_program(QUARVEL_BINARY, {"-eo", BLINK, "-bo", out.path(), "-bs", ".text", "-bc"}, work.path());
  }
  ASSERT_FALSE(r.timed_out);
  if (out.fails()) {
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("error: "), std::string::npos) << r.out;
    if (c.cmd == command::cg) {
      EXPECT_TRUE(sim.requests().empty()) << "the chip was touched";
    }
  } else {
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string got = out.arrived();
    if (c.k != kind::device) {
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << "the bytes that arrived differ";
    }
  }
  if (sim.running()) {
    EXPECT_EQ(sim.stop(), 0);
  }
}

std::vector<output_case> all_cases() {
  std::vector<output_case> cases;
  for (command c : {command::cg, command::es, command::bo}) {
    for (kind k : {kind::regular, kind::link, kind::device, kind::fifo, kind::terminal, kind::directory,
                   kind::missing_directory}) {
      cases.push_back({c, k});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, OutputKinds, testing::ValuesIn(all_cases()), case_name);

// Standard output as -cg's file: the data arrives alone, the messages go to standard error.
// Named /dev/fd/1, which leads through the same links as /dev/stdout: a program that replaced its
// output path would fail there instead of replacing the system's /dev/stdout.
TEST(OutputKindsStandardOutput, TheFlashReadIntoStandardOutputArrivesAlone) {
  if (flashemu_available("") == 0) {
    GTEST_SKIP() << "the emulator is not built";
  }
  const std::string initial = test_bytes(FLASH_SIZE, 6);
  romsim_process sim;
  write_file(sim.file("flash.bin"), initial);
  ASSERT_TRUE(sim.start({"--flash-file", sim.file("flash.bin"), "--flash-size", "1M", "--line-rate"})) << sim.error();
  const program_result r =
      run_program(QUARVEL_BINARY, {"-cp", sim.pty(), "-cs", "0", "-ca", "0x1000", "-cg", "0x2000", "/dev/fd/1"}, "", 120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == initial.substr(READ_AT, READ_SIZE)) << "standard output holds " << r.out.size() << " bytes";
  EXPECT_NE(r.err.find("Read 8192 bytes at 0x00001000"), std::string::npos) << r.err;
  EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
