// Flash writing: the sector rule and begin values, the flash size announced above 4 MiB, the
// data blocks and progress output, refusals, region erase, starting the application, and
// reading the file to write.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootloader/protocol_ops.h"
#include "bootloader/rom/exchange.h"
#include "tests/bootloader/fixture.h"
#include "tests/support/files.h"

namespace {

using bytes = std::vector<uint8_t>;
using Flash = BootloaderTest;

// Compares only the words listed, by their place in the payload. Further words go unnoticed, which
// is why several callers check the length as well.
void expect_words(const rom::request& r, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(r.word(i), words[i]) << "word " << i;
}

TEST_F(Flash, SectorRuleAndBeginValues) {
  struct {
    uint32_t size, address, first, total, head, adjusted, erase_size, blocks, timeout;
  } rows[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 15000},
      {0x1, 0, 0, 1, 1, 1, 0x1000, 1, 15000},
      {0x2000, 0, 0, 2, 2, 1, 0x1000, 8, 15000},
      {0x1000, 0x1000, 1, 1, 1, 1, 0x1000, 4, 15000},
      {0x5000, 0xF000, 15, 5, 1, 4, 0x4000, 20, 15000},
      {0x20000, 0, 0, 32, 16, 16, 0x10000, 128, 15000},
      {0x21000, 0, 0, 33, 16, 17, 0x11000, 132, 15000},
      {0x100000, 0, 0, 256, 16, 240, 0xF0000, 1024, 15000},
      {0x400000, 0, 0, 1024, 16, 1008, 0x3F0000, 4096, 33224},
      {0x1000000, 0, 0, 4096, 16, 4080, 0xFF0000, 16384, 7 * 0xFF0000 / 1024 + 5000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "size 0x" << row.size << " address 0x" << row.address);
    fake_port::reset();
    rom.attach();
    rom.clear();
    bool result = false;
    const std::string out = output_at(3, [&] { result = rom_flash_begin(row.size, row.address); });
    EXPECT_TRUE(result);

    char expected[400];
    std::snprintf(expected, sizeof expected, "\tsize: %06x address: %06x\n", row.size, row.address);
    EXPECT_EQ(out.find(expected), 0u) << out;
    std::snprintf(expected, sizeof expected,
                  "\tfirst_sector_index: %u\n\ttotal_sector_count: %u\n"
                  "\thead_sector_count: %u\n\tadjusted_sector_count: %u\n\terase_size: %06x\n",
                  row.first, row.total, row.head, row.adjusted, row.erase_size);
    EXPECT_NE(out.find(expected), std::string::npos) << out;

    const auto begins = rom.requests_of(FLASH_DOWNLOAD_BEGIN);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].length, 16);
    expect_words(begins[0], {row.erase_size, row.blocks, 1024, row.address});
    EXPECT_EQ(begins[0].checksum, rom_checksum(begins[0].payload.data(), 16));
    EXPECT_EQ(fake_port::timeout_calls(), (std::vector<uint32_t>{row.timeout, 1000}));
  }
}

TEST_F(Flash, ChipSizeAnnouncedAboveFourMiBAndRefusedAboveSixteen) {
  struct {
    uint32_t size, address;
    uint32_t chip_mb;  // 0: none announced
    bool refused;
  } rows[] = {
      {0x400000, 0, 0, false},
      {0x1, 0x400000, 8, false},
      {0x800000, 0, 8, false},
      {0x800001, 0, 16, false},
      {0x1000, 0xFFF000, 16, false},  // ends at exactly 16 MiB
      {0x1000001, 0, 0, true},
      {0x1, 0x1000000, 0, true},
      {0xFFFFF000, 0x2000, 0, true},  // the 32-bit sum would wrap to 0x1000
      {0x2000, 0xFFFFF000, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "size 0x" << row.size << " address 0x" << row.address);
    rom.clear();
    bool result = false;
    const std::string out = output_at(2, [&] { result = rom_flash_begin(row.size, row.address); });
    if (row.refused) {
      char line[100];
      std::snprintf(line, sizeof line, "warning: Invalid size/address, too large: %x %x\n", row.size, row.address);
      EXPECT_EQ(out, line);
      EXPECT_FALSE(result);
      EXPECT_TRUE(rom.requests().empty());
      continue;
    }
    EXPECT_TRUE(result);
    const auto& requests = rom.requests();
    ASSERT_EQ(requests.size(), row.chip_mb ? 2u : 1u);
    EXPECT_EQ(requests.back().command, FLASH_DOWNLOAD_BEGIN);
    if (row.chip_mb == 0) {
      EXPECT_EQ(out.find("Assuming"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(has_line(out, "Assuming flash chip size=" + std::to_string(row.chip_mb) + "MB")) << out;
    EXPECT_EQ(requests[0].command, SET_FLASH_PARAMS);
    EXPECT_EQ(requests[0].length, 24);
    expect_words(requests[0], {0, row.chip_mb << 20, 0x10000, 0x4000, 0x100, 0xFFFF});
    EXPECT_EQ(requests[0].checksum, rom_checksum(requests[0].payload.data(), 24));
  }
}

TEST_F(Flash, FlashParamsFailureStopsTheBeginButARefusalStatusDoesNot) {
  rom.answer = [](const rom::request& r) {
    if (r.command == SET_FLASH_PARAMS) return std::vector<bytes>{};
    return rom::default_answers(r);
  };
  bool result = true;
  std::string out = output_at(1, [&] { result = rom_flash_begin(0x1000, 0x7FF000); });
  EXPECT_FALSE(result);
  EXPECT_EQ(out,
            "warning: espcomm_send_command: didn't receive command response\n"
            "warning: espcomm_send_command(SET_FLASH_PARAMS) failed\n");
  EXPECT_TRUE(rom.requests_of(FLASH_DOWNLOAD_BEGIN).empty());

  // Some ROMs refuse the flash parameters in the status byte; only the value field counts.
  rom.clear();
  rom.answer = [](const rom::request& r) {
    if (r.command == SET_FLASH_PARAMS) return std::vector<bytes>{rom::packet(r.command, 1, {1, 0x01})};
    return rom::default_answers(r);
  };
  out = output_at(1, [&] { result = rom_flash_begin(0x1000, 0x7FF000); });
  EXPECT_TRUE(result);
  EXPECT_EQ(out, "warning: 0x00800000-0x00800FFF is erased too: the bootloader rounds its erase up\n");
  EXPECT_EQ(rom.requests_of(FLASH_DOWNLOAD_BEGIN).size(), 1u);
}

std::string banner(uint32_t size, const char* name = "app.bin", uint32_t address = 0) {
  char text[200];
  std::snprintf(text, sizeof text, "Uploading %u bytes from %s to flash at 0x%08X\n", size, name, address);
  return text;
}

TEST_F(Flash, ProgressOutput) {
  const std::string dots80(80, '.');
  struct {
    uint32_t size;
    std::string progress;
  } rows[] = {
      {0, ""},
      {1025, ".." + std::string(77, ' ') + "  [ 100% ]\n"},
      {80 * 1024, dots80 + " [ 100% ]\n"},
      {81 * 1024, dots80 + " [ 98% ]\n" + "." + std::string(78, ' ') + "  [ 100% ]\n"},
      {160 * 1024 + 1, dots80 + " [ 49% ]\n" + dots80 + " [ 99% ]\n" + "." + std::string(78, ' ') + "  [ 100% ]\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const bytes data = test_byte_vector(row.size);
    int result = 0;
    // -q: the banner and progress show all the same.
    const std::string out = output_at(0, [&] { result = ROM_PROTOCOL.open() && rom_write(data.data(), row.size, "app.bin"); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, banner(row.size) + row.progress);
    EXPECT_TRUE(rom_flash_written());
  }
  EXPECT_EQ(rom.requests_of(SYNC).size(), 1u);
}

TEST_F(Flash, DataBlocks) {
  connect();
  ASSERT_EQ(rom_set_address("0x10000"), 1);
  const bytes data = test_byte_vector(1025);
  output_at(0, [&] { EXPECT_EQ(rom_write(data.data(), 1025, "app.bin"), 1); });
  const auto& requests = rom.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].command, FLASH_DOWNLOAD_BEGIN);
  expect_words(requests[0], {0x1000, 2, 1024, 0x10000});

  bytes second(data.begin() + 1024, data.end());
  second.resize(1024, 0xFF);
  const bytes blocks[2] = {bytes(data.begin(), data.begin() + 1024), second};
  for (uint32_t i = 0; i < 2; ++i) {
    const auto& r = requests[1 + i];
    EXPECT_EQ(r.command, FLASH_DOWNLOAD_DATA);
    EXPECT_EQ(r.length, 1040);
    expect_words(r, {1024, i, 0, 0});
    EXPECT_EQ(bytes(r.payload.begin() + 16, r.payload.end()), blocks[i]);
    EXPECT_EQ(r.checksum, rom_checksum(blocks[i].data(), 1024));  // the data only
  }
  EXPECT_EQ(std::count(fake_port::events().begin(), fake_port::events().end(), "close"), 0);

  // The per-block messages were lowered for the blocks only.
  EXPECT_TRUE(has_line(output_at(3, [&] { rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); }),
                       "\tespcomm_send_command: sending command header"));
}

TEST_F(Flash, TwoUploadsSynchroniseOnce) {
  const bytes data = test_byte_vector(2048);
  const std::string out = output_at(0, [&] {
    EXPECT_TRUE(ROM_PROTOCOL.open() && rom_write(data.data(), 2048, "boot.bin"));
    EXPECT_TRUE(ROM_PROTOCOL.open() && rom_write(data.data(), 1024, "app.bin"));
  });
  const std::string line1 = ".." + std::string(77, ' ') + "  [ 100% ]\n";
  const std::string line2 = "." + std::string(78, ' ') + "  [ 100% ]\n";
  EXPECT_EQ(out, banner(2048, "boot.bin") + line1 + banner(1024) + line2);
  EXPECT_EQ(rom.requests_of(SYNC).size(), 1u);
}

TEST_F(Flash, RefusedBlockIsFollowedByFinishWithTheBlocksWords) {
  connect();
  rom.answer = [](const rom::request& r) {
    if (r.command == FLASH_DOWNLOAD_DATA && r.word(1) == 1) {
      return std::vector<bytes>{rom::packet(r.command, 0x1234, {0x01, 0x05})};  // refused, value non-zero
    }
    return rom::default_answers(r);
  };
  const bytes data = test_byte_vector(3000);
  int result = 1;
  const std::string out = output_at(1, [&] { result = rom_write(data.data(), 3000, "app.bin"); });
  EXPECT_EQ(result, 0);
  // The progress line is ended before the messages; the error names the block, where it was to
  // go and the ROM's verdict.
  EXPECT_EQ(out, banner(3000) +
                     "warning: 0x00001000-0x00001FFF is erased too: the bootloader rounds its erase up\n"
                     ".\nwarning: espcomm_send_command: bootloader reported failure: status 0x01, error 0x05\n"
                     "warning: espcomm_send_command(FLASH_DOWNLOAD_DATA) failed\n"
                     "error: block #1 of app.bin (flash at 0x00000400) refused by the bootloader: status 0x01, "
                     "error 0x05\n");
  const auto& requests = rom.requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& refused = requests[2];
  const auto& finish = requests[3];
  EXPECT_NE(refused.checksum, requests[1].checksum);
  EXPECT_EQ(finish.command, FLASH_DOWNLOAD_FINISH);
  EXPECT_EQ(finish.length, 4);
  EXPECT_EQ(finish.word(0), 1024u);  // the refused block's data length
  EXPECT_EQ(finish.checksum, refused.checksum);
  EXPECT_EQ(line_events().back(), "close");
  EXPECT_FALSE(rom_flash_written());
  // Closed, and no longer in a data transfer.
  EXPECT_TRUE(has_line(output_at(3, [&] { rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); }),
                       "\tespcomm_send_command: sending command header"));
}

TEST_F(Flash, UnansweredBlockAndRefusedBegin) {
  connect();
  rom.answer = [](const rom::request& r) {
    if (r.command == FLASH_DOWNLOAD_DATA) return std::vector<bytes>{};
    return rom::default_answers(r);
  };
  const bytes data = test_byte_vector(2048);
  // At -q only the error shows, and it says which block went unanswered.
  EXPECT_EQ(output_at(0, [&] { EXPECT_EQ(rom_write(data.data(), 2048, "app.bin"), 0); }),
            banner(2048) + "error: block #0 of app.bin (flash at 0x00000000) got no valid answer from the bootloader\n");
  ASSERT_EQ(rom.requests().size(), 3u);
  EXPECT_EQ(rom.requests()[2].command, FLASH_DOWNLOAD_FINISH);

  bootloader_reset_state();
  fake_port::reset();
  rom.attach();
  connect();
  rom.answer = [](const rom::request& r) {
    if (r.command == FLASH_DOWNLOAD_BEGIN) return std::vector<bytes>{rom::packet(r.command, 1, {1, 0x06})};
    return rom::default_answers(r);
  };
  int result = 1;
  const std::string out = output_at(1, [&] { result = rom_write(data.data(), 2048, "app.bin"); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, banner(2048) +
                     "warning: 0x00001000-0x00001FFF is erased too: the bootloader rounds its erase up\n"
                     "warning: espcomm_send_command: bootloader reported failure: status 0x01, error 0x06\n"
                     "warning: espcomm_send_command(FLASH_DOWNLOAD_BEGIN) failed\n");
  EXPECT_EQ(rom.requests().size(), 1u);
  EXPECT_EQ(line_events().back(), "close");
  EXPECT_FALSE(rom_flash_written());
}

TEST_F(Flash, UploadWithoutConnection) {
  fake_port::set_open_fails(true);
  const bytes data = test_byte_vector(10);
  EXPECT_EQ(output_at(1, [&] { EXPECT_FALSE(ROM_PROTOCOL.open()); }), "error: espcomm_open failed\n");
  EXPECT_TRUE(rom.requests().empty());
}

TEST_F(Flash, EraseRegion) {
  connect();
  ASSERT_EQ(rom_set_address("0x1000"), 1);
  int result = 0;
  std::string out = output_at(3, [&] { result = rom_erase_region(0x2000); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(out.substr(0, out.find("\tsize:")),
            "\tsetting erase size to 0x00002000\n"
            "Erasing 0x2000 bytes starting at 0x00001000\n"
            "\terasing flash\n");
  ASSERT_EQ(rom.requests().size(), 1u);  // no data, no finish
  expect_words(rom.requests()[0], {0x1000, 8, 1024, 0x1000});
  EXPECT_FALSE(rom_flash_written());
  EXPECT_EQ(std::count(fake_port::events().begin(), fake_port::events().end(), "close"), 0);

  out = output_at(1, [&] { result = rom_erase_region(0x1000001); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out,
            "Erasing 0x1000001 bytes starting at 0x00001000\n"
            "warning: Invalid size/address, too large: 1000001 1000\n"
            "warning: espcomm_send_command(FLASH_DOWNLOAD_BEGIN) failed\n");
  EXPECT_EQ(line_events().back(), "close");
}

TEST_F(Flash, StartApp) {
  for (bool reboot : {true, false}) {
    SCOPED_TRACE(reboot);
    bootloader_reset_state();
    fake_port::reset();
    rom.attach();
    connect();
    const bytes data = test_byte_vector(1500);
    output_at(0, [&] { ASSERT_EQ(rom_write(data.data(), 1500, "app.bin"), 1); });
    const uint32_t last_checksum = rom.requests().back().checksum;
    const std::string out = output_at(2, [&] { rom_start_app(reboot); });
    EXPECT_EQ(out, reboot ? "starting app with reboot\nclosing bootloader\n"
                          : "starting app without reboot\nclosing bootloader\n");
    const auto& finish = rom.requests().back();
    EXPECT_EQ(finish.command, FLASH_DOWNLOAD_FINISH);
    EXPECT_EQ(finish.length, 4);
    EXPECT_EQ(finish.word(0), reboot ? 0u : 1u);
    EXPECT_EQ(finish.checksum, last_checksum);  // not set for the finish
    EXPECT_FALSE(rom_flash_written());
    EXPECT_EQ(line_events().back(), "close");
  }
}

// Adds a temporary directory to the common fixture, with helpers that create a file in it and
// return its path.
class UploadFile : public BootloaderTest {
 protected:
  void SetUp() override {
    BootloaderTest::SetUp();
    ASSERT_FALSE(dir_.path().empty());
  }
  std::string write(const std::string& name, const bytes& contents) {
    const std::string path = dir_.file(name);
    write_file(path, std::string(contents.begin(), contents.end()));
    return path;
  }
  // Makes a file of the given size without writing its contents: ftruncate extends it, and the
  // added range reads as zeros. That makes sizes around 4 GiB practical. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string sparse(const std::string& name, uint64_t size) {
    const std::string path = dir_.file(name);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
  }
  // A failed read of the file: nothing reaches the port.
  void expect_untouched_port() {
    // Meaningful only if the test cleared the events before its uploads, as both callers do.
    EXPECT_TRUE(fake_port::events().empty());
    EXPECT_TRUE(fake_port::written().empty());
  }
  temp_dir dir_;
};

TEST_F(UploadFile, WritesTheFileAndNamesItInTheBanner) {
  const bytes data = test_byte_vector(3000);
  const std::string path = write("app.bin", data);
  int result = 0;
  const std::string out = output_at(0, [&] { result = session_write_file(path.c_str()); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(out, banner(3000, path.c_str()) + "..." + std::string(76, ' ') + "  [ 100% ]\n");
  bytes sent;
  for (const auto& r : rom.requests_of(FLASH_DOWNLOAD_DATA)) sent.insert(sent.end(), r.payload.begin() + 16, r.payload.end());
  sent.resize(3000);
  EXPECT_EQ(sent, data);

  const std::string empty = write("empty.bin", {});
  EXPECT_EQ(output_at(0, [&] { EXPECT_EQ(session_write_file(empty.c_str()), 1); }), banner(0, empty.c_str()));
}

// A pipe has no size in advance: it is read to its end before the write begins, never sent as
// 0 bytes. 60 KiB fit in the pipe at once, so the test writes them all before the upload.
TEST_F(UploadFile, APipeIsReadWholeFirst) {
  const bytes data = test_byte_vector(60 * 1024, 4);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  int result = 0;
  output_at(0, [&] { result = session_write_file(path.c_str()); });
  ::close(fds[0]);
  ASSERT_EQ(result, 1);
  const auto begins = rom.requests_of(FLASH_DOWNLOAD_BEGIN);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].word(1), 60u) << "blocks announced";
  bytes sent;
  for (const auto& r : rom.requests_of(FLASH_DOWNLOAD_DATA)) sent.insert(sent.end(), r.payload.begin() + 16, r.payload.end());
  EXPECT_EQ(sent, data);
}

TEST_F(UploadFile, FileProblemsLeaveThePortAlone) {
  fake_port::clear_events();
  const std::string missing = dir_.file("missing.bin");
  EXPECT_EQ(output_at(1, [&] { EXPECT_EQ(session_write_file(missing.c_str()), 0); }),
            "error: stat " + missing + " failed: No such file or directory\n");

  // A socket can be measured but not opened.
  const std::string socket_path = dir_.file("socket");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(output_at(1, [&] { EXPECT_EQ(session_write_file(socket_path.c_str()), 0); }),
            "error: failed to open file for reading\nerror: " + socket_path + ": No such device or address\n");
  ::close(s);

  // A directory is no file to write.
  write("inside", {1});
  EXPECT_EQ(output_at(1, [&] { EXPECT_EQ(session_write_file(dir_.path().c_str()), 0); }),
            "error: failed to read file contents\nerror: " + dir_.path() + ": Is a directory\n");

  // Sizes are 32-bit on the wire: a larger file is refused before it is read.
  const std::string huge = sparse("huge.bin", 0x100000000ull);
  EXPECT_EQ(output_at(1, [&] { EXPECT_EQ(session_write_file(huge.c_str()), 0); }),
            "error: " + huge + " is too large: 4294967296 bytes\n");
  expect_untouched_port();
}

TEST_F(UploadFile, NoMemoryForTheContents) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  const std::string big = sparse("big.bin", 0xFFFFFFFFull);
  // Allow the process little more address space than it has, so that the 4 GiB buffer cannot
  // be had on either build.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
  std::fclose(statm);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
  fake_port::clear_events();
  testing::internal::CaptureStdout();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const int result = session_write_file(big.c_str());
  setrlimit(RLIMIT_AS, &saved);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "error: failed to allocate buffer for file contents\n");
  expect_untouched_port();
#endif
}

TEST_F(UploadFile, FailedWriteAddsItsOwnMessage) {
  const std::string path = write("app.bin", test_byte_vector(10));
  fake_port::set_open_fails(true);
  EXPECT_EQ(output_at(1, [&] { EXPECT_EQ(session_write_file(path.c_str()), 0); }),
            "error: espcomm_open failed\nerror: espcomm_upload_mem failed\n");
}

}  // namespace
