// Ports that cannot be had, as a user meets them: the built program is pointed at a device
// that is missing, not a terminal, held by another program or closed to the user, and must say
// which of these it is and what to do, after the "cannot access" line. Standard output is
// compared whole, with the exit status.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/program_table.h"
#include "tests/support/run_program.h"

namespace {

// The serial devices this machine has, found independently of the program: the device nodes
// of the three families, built-in UART slots left out where sysfs says that no UART is there.
std::string devices_present() {
  struct found {
    int family;
    unsigned long number;
    std::string path;
  };
  const char* families[] = {"ttyUSB", "ttyACM", "ttyS"};
  std::vector<found> all;
  DIR* dir = opendir("/dev");
  if (!dir) return "";
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    for (int f = 0; f < 3; ++f) {
      const std::string prefix = families[f];
      if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) continue;
      if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
      if (f == 2 && read_file("/sys/class/tty/" + name + "/type") == "0\n") continue;
      all.push_back({f, std::stoul(name.substr(prefix.size())), "/dev/" + name});
    }
  }
  closedir(dir);
  std::sort(all.begin(), all.end(), [](const found& a, const found& b) {
    return a.family != b.family ? a.family < b.family : a.number < b.number;
  });
  std::string list;
  for (const found& f : all) list += (list.empty() ? "" : " ") + f.path;
  return list;
}

std::string no_such_device() {
  const std::string present = devices_present();
  return "error: No such file or directory: " +
         (present.empty() ? "no serial device is present (none of /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyS*)"
                          : "serial devices present: " + present) +
         "\n";
}

const std::string OPEN_FAILED = "error: espcomm_open failed\n";
const std::string UPLOAD_FAILED = "error: espcomm_upload_mem failed\n";

// A pseudo-terminal whose slave stands for a serial device that the test can hand to others,
// lock, or take away from the user.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) slave_ = ptsname(master_);
  }
  ~Terminal() {
    if (holder_ >= 0) close(holder_);
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  const std::string& slave() const { return slave_; }

  // Opens the slave and takes the lock that serial terminals take.
  bool hold() {
    holder_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
    return holder_ >= 0 && flock(holder_, LOCK_EX | LOCK_NB) == 0;
  }

 private:
  int master_ = -1;
  int holder_ = -1;
  std::string slave_;
};

program_result run_in(const temp_dir& dir, const std::vector<std::string>& args) {
  return run_program(QUARVEL_BINARY, args, dir.path(), 60);
}

class PortOpen : public testing::TestWithParam<program_case> {};

// Every case fails before a byte is sent, with exit status 2. The directory holds a plain file
// and a subdirectory.
TEST_P(PortOpen, SaysWhyAndWhatToDo) {
  run_program_case(GetParam(), [](const temp_dir& dir) {
    write_file(dir.file("plain.txt"), "not a port\n");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  });
}

const program_case port_cases[] = {
    {"missing_device", {"-cp", "/dev/ttyUSB97", "-ce"}, 2,
     "error: cannot access /dev/ttyUSB97\n\n" + no_such_device() + OPEN_FAILED},
    {"empty_name", {"-cp", "", "-ca", "0x1000", "-cf", "plain.txt"}, 2,
     "error: cannot access \n\n" + no_such_device() + OPEN_FAILED + UPLOAD_FAILED},
    {"directory", {"-cp", "sub", "-cz", "0x1000"}, 2,
     "error: cannot access sub\n\nerror: Is a directory: sub is not a serial device\n" + OPEN_FAILED},
    {"plain_file", {"-cp", "plain.txt", "-cr"}, 2,
     "error: setattr stage 1 failed\nerror: Inappropriate ioctl for device: plain.txt is not a serial device\n"
     "error: espcomm_reset: failed to open port\n"},
    {"null_device", {"-cp", "/dev/null", "-ce"}, 2,
     "error: setattr stage 1 failed\nerror: Inappropriate ioctl for device: /dev/null is not a serial device\n" +
         OPEN_FAILED},
};
INSTANTIATE_TEST_SUITE_P(Devices, PortOpen, testing::ValuesIn(port_cases), program_case_name);

TEST(PortOpenHeld, ABusyPortIsLeftAlone) {
  Terminal line;
  ASSERT_FALSE(line.slave().empty());
  ASSERT_TRUE(line.hold());
  temp_dir dir;
  const program_result r = run_in(dir, {"-cp", line.slave(), "-ce"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "error: cannot access " + line.slave() +
                       "\n\nerror: Device or resource busy: another program has the port open (fuser -v " + line.slave() +
                       " names it)\n" + OPEN_FAILED);
}

// Permissions do not stop root, so the program runs as nobody (setpriv drops the ids); that
// needs root to begin with. The build tree may lie where nobody cannot reach it (under /root),
// so the program runs as a copy in a directory open to every user.
class PortOpenAsNobody : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    if (!file_exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
    ASSERT_FALSE(line_.slave().empty());
    program_ = dir_.file("quarvel");
    ASSERT_TRUE(write_file(program_, read_file(QUARVEL_BINARY)));
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const program_result probe = run_as_nobody({"--version"});
    if (probe.status != 0) GTEST_SKIP() << "the program does not run as nobody here (status " << probe.status << ")";
  }

  program_result run_as_nobody(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", program_};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/setpriv", all, dir_.path(), 60);
  }

  Terminal line_;
  temp_dir dir_;
  std::string program_;
};

TEST_F(PortOpenAsNobody, ADeviceOfAGroupNamesTheGroup) {
  const group* dialout = getgrnam("dialout");
  if (!dialout) GTEST_SKIP() << "no group dialout here";
  ASSERT_EQ(chown(line_.slave().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(line_.slave().c_str(), 0660), 0);
  const program_result r = run_as_nobody({"-cp", line_.slave(), "-ce"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "error: cannot access " + line_.slave() +
                       "\n\nerror: Permission denied: the device belongs to group dialout; add your user to it "
                       "(usermod -a -G dialout $USER) and log in again\n" +
                       OPEN_FAILED);
}

// A terminal as the system hands it out: the owner reads and writes, its group may only write.
TEST_F(PortOpenAsNobody, ADeviceOnlyItsOwnerMayOpenNamesTheOwner) {
  ASSERT_EQ(chmod(line_.slave().c_str(), 0620), 0);
  const program_result r = run_as_nobody({"-cp", line_.slave(), "-ce"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "error: cannot access " + line_.slave() +
                       "\n\nerror: Permission denied: the device's mode 0620 lets only its owner root read and write it\n" +
                       OPEN_FAILED);
}

}  // namespace
