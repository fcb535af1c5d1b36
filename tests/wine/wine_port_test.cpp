// The Windows port under wine, where it differs from the POSIX one: COM names (COM10 and above
// through the device namespace) and the system's reasons in Windows words. (A port that another
// program holds cannot be shown: wine does not keep a second program off an open COM port.) The prefix maps COM ports to the simulator's
// pseudo-terminal through links in its dosdevices folder.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/romsim_process.h"
#include "tests/support/run_program.h"
#include "tests/support/test_data.h"

namespace {

const std::string OPEN_FAILED = "error: espcomm_open failed\n";

// A COM port of the prefix from `first` on, mapped to device; removed by the destructor.
class com_port {
 public:
  com_port(const std::string& device, int first) {
    for (int n = first; n <= 256; ++n) {
      const std::string link = std::string(QUARVEL_WINE_PREFIX) + "/dosdevices/com" + std::to_string(n);
      if (symlink(device.c_str(), link.c_str()) == 0) {
        link_ = link;
        name_ = "COM" + std::to_string(n);
        return;
      }
      if (errno != EEXIST) return;
    }
  }
  ~com_port() {
    if (!link_.empty()) unlink(link_.c_str());
  }
  com_port(const com_port&) = delete;
  com_port& operator=(const com_port&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string link_;
  std::string name_;
};

TEST(WinePort, ComTenAndAboveWriteTheFlash) {
  romsim_process sim;
  ASSERT_TRUE(sim.start()) << sim.error();
  com_port port(sim.pty(), 10);
  ASSERT_FALSE(port.name().empty());
  temp_dir work;
  const std::string data = test_bytes(3000, 9);
  write_file(work.file("f.bin"), data);
  const program_result r = run_program(QUARVEL_BINARY, {"-cp", port.name(), "-ca", "0x2000", "-cf", "f.bin"}, work.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Uploading 3000 bytes from f.bin to flash at 0x00002000\n"
            "warning: 0x00003000-0x00003FFF is erased too: the bootloader rounds its erase up\n..." +
                std::string(76, ' ') + "  [ 100% ]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sim.stop(), 0);
  const std::vector<uint8_t> flash = sim.flash();
  ASSERT_GE(flash.size(), 0x2000u + data.size());
  EXPECT_EQ(std::string(flash.begin() + 0x2000, flash.begin() + 0x2000 + static_cast<long>(data.size())), data);
}

// Wine's words for the system's reasons; on Windows itself the texts are Windows' own.
TEST(WinePort, DevicesThatCannotBeHad) {
  temp_dir work;
  write_file(work.file("plain.txt"), "not a port\n");
  ASSERT_EQ(mkdir(work.file("sub").c_str(), 0755), 0);

  const program_result missing = run_program(QUARVEL_BINARY, {"-cp", "COM97", "-ce"}, work.path());
  EXPECT_EQ(missing.status, 2);
  // The COM ports listed are those wine found on this machine.
  const std::string head = "error: cannot access COM97\n\nerror: File not found: ";
  EXPECT_EQ(missing.out.substr(0, head.size()), head) << missing.out;
  EXPECT_TRUE(missing.out.ends_with("\n" + OPEN_FAILED)) << missing.out;
  const std::string list = missing.out.substr(head.size(), missing.out.size() - head.size() - OPEN_FAILED.size() - 1);
  EXPECT_TRUE(list.rfind("COM ports present: COM", 0) == 0 || list.rfind("no COM port is present", 0) == 0) << list;

  const program_result directory = run_program(QUARVEL_BINARY, {"-cp", "sub", "-cz", "0x1000"}, work.path());
  EXPECT_EQ(directory.status, 2);
  EXPECT_EQ(directory.out, "error: cannot access sub\n\nerror: Access denied: sub is not a serial device\n" + OPEN_FAILED);

  const program_result plain = run_program(QUARVEL_BINARY, {"-cp", "plain.txt", "-cr"}, work.path());
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.out,
            "error: setattr stage 1 failed\nerror: Invalid handle: plain.txt is not a serial device\n"
            "error: espcomm_reset: failed to open port\n");
}

}  // namespace
