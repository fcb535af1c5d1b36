// The bad-input table: whatever a build leaves behind or a user types, the built program gives
// a clear message and exit status 0 or 2 (never a signal, never a hang), and writes every file
// right or not at all. The cases run through the shared program table (program_table.h), as
// those of tests/cli do, which are not repeated here.
//
// Every malformed object gets each of its sections dumped with -es and added to an image with
// -bs, so that every read path runs over it. Line settings with odd values run against the
// simulated ROM bootloader, whose request log shows what they turned into.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board_run.h"
#include "tests/support/files.h"
#include "tests/support/image_bytes.h"
#include "tests/support/program_table.h"

namespace {

std::string padded(std::string data, size_t size) {
  data.resize(size, '\0');
  return data;
}

// The sections of the hand-made objects (tests/fixtures/malformed/make_malformed.py).
constexpr uint32_t ENTRY = 0x40100004;
const std::string TEXT = "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F";
const std::string DATA("\x78\x00\x7C\x01\xDC\x05", 6);
const std::string RODATA("blink demo\r\n\0", 13);
const std::string NAMES("\0.text\0.data\0.rodata\0.shstrtab\0", 31);
const image_segment TEXT_SEGMENT = {0x40100000, TEXT};
const image_segment DATA_SEGMENT = {0x3FFE8000, padded(DATA, 8)};
const image_segment RODATA_SEGMENT = {0x3FFE8008, padded(RODATA, 16)};

// The example firmware.
constexpr uint32_t BLINK_ENTRY = 0x40100020;
constexpr uint32_t BLINK_DATA = 0x3FFE8000;
constexpr uint32_t BLINK_RODATA = 0x3FFE8008;
const std::string BLINK_DATA_BYTES = read_file(fixture_path("firmware/blink.data.bin"));

// Whatever the case, the program ends within this bound: a bad input must not make it crawl.
constexpr double HANG_SECONDS = 30;

class BadInput : public testing::TestWithParam<program_case> {};

TEST_P(BadInput, Runs) {
  program_case c = GetParam();
  c.max_seconds = HANG_SECONDS;
  run_program_case(c);
}

// Each of the standard sections dumped, then all added to an image.
std::vector<std::string> dumps_and_image(const std::string& object) {
  return {"-eo", "fx/malformed/" + object, "-es", ".text", "t.bin", "-es", ".data", "d.bin", "-es", ".rodata", "r.bin",
          "-es", ".shstrtab", "s.bin", "-bo", "i.bin", "-bs", ".text", "-bs", ".data", "-bs", ".rodata", "-bc"};
}

std::vector<expected_file> files(const expected& t, const expected& d, const expected& r, const expected& s,
                                 const expected& i) {
  return {{"t.bin", t}, {"d.bin", d}, {"r.bin", r}, {"s.bin", s}, {"i.bin", i}};
}

// What the dumps_and_image() commands say about sections the object does not name: a warning
// for each dump that writes nothing, then the error of the -bs that stops the run.
std::string missing(const std::string& object, std::initializer_list<std::string> dumps, const std::string& added) {
  std::string out;
  for (const std::string& section : dumps) {
    out += "warning: section " + section + " not found in fx/malformed/" + object + ": nothing written to " +
           section.substr(1, 1) + ".bin\n";
  }
  return out + "error: section " + added + " not found in fx/malformed/" + object + "\n";
}
const std::initializer_list<std::string> ALL_DUMPS = {".text", ".data", ".rodata", ".shstrtab"};

const std::string NO_HEADER = "error: can't read ELF file header\nerror: wrong header for ELF file!\n";
const std::string HEADERS_UNREADABLE =
    "error: can't read stringtable section info from ELF file!\nerror: can't read section info #1 from ELF file\n";
const std::string EMPTY_IMAGE = image_bytes(ENTRY, {});

const program_case malformed_cases[] = {
    // The open fails: nothing after it runs, nothing is written.
    {"header_only_40_bytes", dumps_and_image("header_only_40_bytes.elf"), 2, NO_HEADER,
     files(absent(), absent(), absent(), absent(), absent())},
    {"magic_7f454c58", dumps_and_image("magic_7f454c58.elf"), 2, "error: wrong header for ELF file!\n",
     files(absent(), absent(), absent(), absent(), absent())},
    // No names: every lookup fails; the first -bs stops the run, the empty image is written.
    {"shstrndx_zero", dumps_and_image("shstrndx_zero.elf"), 2, missing("shstrndx_zero.elf", ALL_DUMPS, ".text"),
     files(absent(), absent(), absent(), absent(), EMPTY_IMAGE)},
    {"only_null_section", dumps_and_image("only_null_section.elf"), 2,
     missing("only_null_section.elf", ALL_DUMPS, ".text"),
     files(absent(), absent(), absent(), absent(), EMPTY_IMAGE)},
    {"name_offset_past_strtab", dumps_and_image("name_offset_past_strtab.elf"), 2,
     missing("name_offset_past_strtab.elf", {".data", ".rodata"}, ".data"),
     files(TEXT, absent(), absent(), NAMES, image_bytes(ENTRY, {TEXT_SEGMENT}))},
    {"strtab_without_final_nul", dumps_and_image("strtab_without_final_nul.elf"), 2,
     missing("strtab_without_final_nul.elf", {".rodata"}, ".rodata"),
     files(TEXT, DATA, absent(), std::string("\0.text\0.data\0.shstrtab\0.rodata", 30),
           image_bytes(ENTRY, {TEXT_SEGMENT, DATA_SEGMENT}))},
    {"section_headers_cut_at_3", dumps_and_image("section_headers_cut_at_3.elf"), 2,
     "error: can't read section info #3 from ELF file\n" +
         missing("section_headers_cut_at_3.elf", {".data", ".rodata"}, ".data"),
     files(TEXT, absent(), absent(), std::string("\0.shstrtab\0.text\0.data\0.rodata\0", 31),
           image_bytes(ENTRY, {TEXT_SEGMENT}))},
    // A section that cannot be read: -es writes no file and succeeds, -bs adds no segment and succeeds.
    {"section_size_0xfffffff0", dumps_and_image("section_size_0xfffffff0.elf"), 0,
     "error: can't malloc memory for ELF section 2 binary data\n"
     "error: can't malloc memory for ELF section 2 binary data\nerror: no data for binimage segment #1\n",
     files(TEXT, absent(), RODATA, NAMES, image_bytes(ENTRY, {TEXT_SEGMENT, RODATA_SEGMENT}))},
    {"section_data_past_eof", dumps_and_image("section_data_past_eof.elf"), 0,
     "error: can't read section #2 binary data from ELF file\nerror: can't read section #3 binary data from ELF file\n"
     "error: can't read section #2 binary data from ELF file\nerror: no data for binimage segment #1\n"
     "error: can't read section #3 binary data from ELF file\nerror: no data for binimage segment #1\n",
     files(TEXT, absent(), absent(), NAMES, image_bytes(ENTRY, {TEXT_SEGMENT}))},
    {"strtab_size_0xfffffff0", dumps_and_image("strtab_size_0xfffffff0.elf"), 2,
     "error: can't malloc memory for stringtable of ELF file\n" + missing("strtab_size_0xfffffff0.elf", ALL_DUMPS, ".text"),
     files(absent(), absent(), absent(), absent(), EMPTY_IMAGE)},
    {"strtab_offset_past_eof", dumps_and_image("strtab_offset_past_eof.elf"), 2,
     "error: can't read stringtable from ELF file!\n" + missing("strtab_offset_past_eof.elf", ALL_DUMPS, ".text"),
     files(absent(), absent(), absent(), absent(), EMPTY_IMAGE)},
    {"shoff_wraps_past_4gib", dumps_and_image("shoff_wraps_past_4gib.elf"), 2,
     HEADERS_UNREADABLE + missing("shoff_wraps_past_4gib.elf", ALL_DUMPS, ".text"),
     files(absent(), absent(), absent(), absent(), EMPTY_IMAGE)},
    // Read with the 32-bit little-endian layout: the entry is the low word of the 64-bit one, or
    // the big-endian word read backwards; no section can be found.
    {"elf64_object", dumps_and_image("elf64_object.elf"), 2, missing("elf64_object.elf", ALL_DUMPS, ".text"),
     files(absent(), absent(), absent(), absent(), image_bytes(0x00401000, {}))},
    {"big_endian_object", dumps_and_image("big_endian_object.elf"), 2,
     HEADERS_UNREADABLE + missing("big_endian_object.elf", ALL_DUMPS, ".text"),
     files(absent(), absent(), absent(), absent(), image_bytes(0x04001040, {}))},
    {"duplicate_section_names",
     {"-eo", "fx/malformed/duplicate_section_names.elf", "-es", ".data", "d.bin", "-es", ".text", "t.bin", "-bo", "i.bin",
      "-bs", ".data", "-bs", ".text", "-bc"},
     0, "",
     {{"d.bin", "first"},
      {"t.bin", std::string("\0\1\2\3", 4)},
      {"i.bin", image_bytes(ENTRY, {{0x3FFE8000, padded("first", 8)}, {0x40100000, std::string("\0\1\2\3", 4)}})}}},
    {"six_byte_section", {"-eo", "fx/malformed/six_byte_section.elf", "-es", ".six", "x.bin", "-bo", "i.bin", "-bs", ".six", "-bc"},
     0, "", {{"x.bin", "\1\2\3\4\5\6"}, {"i.bin", image_bytes(ENTRY, {{0x3FFE8000, padded("\1\2\3\4\5\6", 8)}})}}},
    // Empty sections: no dump file, no segment, the command succeeds.
    {"empty_sections",
     {"-eo", "fx/malformed/empty_section.elf", "-es", ".empty", "e.bin", "-es", ".bss", "b.bin", "-bo", "i.bin", "-bs",
      ".empty", "-bs", ".bss", "-bc"},
     0,
     "warning: section .empty is empty: nothing written to e.bin\nwarning: section .bss is empty: nothing written to b.bin\n"
     "error: no data for binimage segment #0\nerror: no data for binimage segment #0\n",
     {{"e.bin", absent()}, {"b.bin", absent()}, {"i.bin", EMPTY_IMAGE}}},
};
INSTANTIATE_TEST_SUITE_P(Malformed, BadInput, testing::ValuesIn(malformed_cases), program_case_name);

#define BLINK "fx/firmware/blink.elf"

const program_case file_cases[] = {
    {"dev_null_as_object", {"-eo", "/dev/null", "-bo", "i.bin"}, 2, NO_HEADER, {{"i.bin", absent()}}},
    // The fill goes to a full disk: the failed write is reported, the run fails.
    {"fill_to_full_disk", {"-eo", BLINK, "-bo", "/dev/full", "-bs", ".text", "-bp", "1048576", "-bs", ".data", "-bc"}, 2,
     "error: can't write binimage file \"/dev/full\": No space left on device\n"},
    // The largest fill the count can hold, into a sink: it fills to 4 GiB - 1 bytes and ends.
    {"fill_to_4gib_into_dev_null", {"-bo", "/dev/null", "-bp", "4294967295"}, 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Files, BadInput, testing::ValuesIn(file_cases), program_case_name);

const std::string EMPTY_BLANK = image_bytes(0, {});

const program_case value_cases[] = {
    // -br: a negative multiple has no value above the size with its bits clear, so it leaves
    // sizes unchanged; beyond 32 bits the low 32 bits count (2^32 + 8 is 8).
    {"section_multiples",
     {"-eo", BLINK, "-bo", "i.bin", "-br", "-4", "-bs", ".data", "-br", "4294967304", "-bs", ".data", "-br", " 3", "-bs",
      ".data", "-bs", ".rodata", "-bc"},
     0, "",
     {{"i.bin", image_bytes(BLINK_ENTRY, {{BLINK_DATA, BLINK_DATA_BYTES},
                                          {BLINK_DATA, padded(BLINK_DATA_BYTES, 8)},
                                          {BLINK_DATA, padded(BLINK_DATA_BYTES, 8)},
                                          {BLINK_RODATA, read_file(fixture_path("firmware/blink.rodata.bin"))}})}}},
    // -bp: anything but a whole number is refused before the image is touched; the end of the
    // run finishes it as it was.
    {"pad_empty", {"-bo", "i.bin", "-bp", ""}, 2, "error: invalid padding size: \n", {{"i.bin", EMPTY_BLANK}}},
    {"pad_not_a_number", {"-bo", "i.bin", "-bp", "abc"}, 2, "error: invalid padding size: abc\n",
     {{"i.bin", EMPTY_BLANK}}},
    {"pad_with_suffix", {"-bo", "i.bin", "-bp", "32", "-bp", "48k"}, 2, "error: invalid padding size: 48k\n",
     {{"i.bin", EMPTY_BLANK + std::string(16, '\xAA') + EMPTY_BLANK}}},
    {"pad_blank_and_sign", {"-bo", "i.bin", "-bp", " +32", "-bp", "+48"}, 0, "",
     {{"i.bin", EMPTY_BLANK + std::string(16, '\xAA') + EMPTY_BLANK + std::string(32, '\xAA') + EMPTY_BLANK}}},
    {"pad_2_pow_32_is_0", {"-bo", "i.bin", "-bp", "4294967296"}, 2,
     "error: binimage_write_padto: address is less than size written\n", {{"i.bin", EMPTY_BLANK + EMPTY_BLANK}}},
    {"pad_2_pow_32_plus_16_is_16", {"-bo", "i.bin", "-bp", "4294967312"}, 0, "", {{"i.bin", EMPTY_BLANK + EMPTY_BLANK}}},
    {"pad_negative_beyond_32_bits", {"-bo", "i.bin", "-bp", "-4294967296"}, 2, "error: invalid padding size: -4294967296\n",
     {{"i.bin", EMPTY_BLANK}}},
    {"pad_most_negative", {"-bo", "i.bin", "-bp", "-2147483648"}, 2, "error: invalid padding size: -2147483648\n",
     {{"i.bin", EMPTY_BLANK}}},
    // Flash settings: names only, compared whole; the frequency is a number read like the others.
    {"mode_empty", {"-bo", "i.bin", "-bm", ""}, 2, "error: invalid flash mode value: \n", {{"i.bin", EMPTY_BLANK}}},
    {"mode_number", {"-bm", "2"}, 2, "error: invalid flash mode value: 2\n"},
    {"size_empty", {"-bz", ""}, 2, "error: invalid flash size value: \n"},
    {"size_number", {"-bz", "4"}, 2, "error: invalid flash size value: 4\n"},
    {"size_negative", {"-bz", "-4M"}, 2, "error: invalid flash size value: -4M\n"},
    {"size_beyond_32_bits", {"-bz", "4294967300M"}, 2, "error: invalid flash size value: 4294967300M\n"},
    {"frequency_empty", {"-bf", ""}, 2, "error: invalid flash frequency value: \n"},
    {"frequency_negative", {"-bf", "-40"}, 2, "error: invalid flash frequency value: -40\n"},
    {"frequency_far_beyond_32_bits", {"-bf", "40000000000"}, 2, "error: invalid flash frequency value: 40000000000\n"},
    // 2^32 + 80 keeps its low 32 bits, 80, on both builds; blanks and a plus sign are read.
    {"frequency_wrapping_and_blank", {"-bf", "4294967376", "-bo", "i.bin", "-bc", "-bf", " +26", "-bo", "j.bin", "-bc"}, 0, "",
     {{"i.bin", image_bytes(0, {}, 0, 0x0F)}, {"j.bin", image_bytes(0, {}, 0, 0x01)}}},
    // Line settings that are whole numbers are taken, however odd; with no command after them
    // they had no effect, which the end of the run says.
    {"line_settings_whole_numbers", {"-cb", " +9600", "-cb", "99999999999", "-cp", ""}, 0,
     "warning: -cb  +9600 (argument #2) comes after the last command that uses it: it had no effect\n"
     "warning: -cb 99999999999 (argument #4) comes after the last command that uses it: it had no effect\n"
     "warning: -cp  (argument #6) comes after the last command that uses it: it had no effect\n"},
    // Devices that are no serial port: tests/serial/port_open_test.cpp.
};
INSTANTIATE_TEST_SUITE_P(Values, BadInput, testing::ValuesIn(value_cases), program_case_name);

// Permissions do not stop root from reading, so this case needs an ordinary user.
TEST(BadInputFiles, UnreadableObject) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  run_program_case({"unreadable_object", {"-eo", "locked.elf", "-bo", "i.bin"}, 2, "error: can't open ELF file locked.elf\nerror: locked.elf: Permission denied\n",
            {{"i.bin", absent()}}},
           [](const temp_dir& dir) {
             write_file(dir.file("locked.elf"), read_file(fixture_path("firmware/blink.elf")));
             chmod(dir.file("locked.elf").c_str(), 0);
           });
}

// Odd link settings against the simulated chip: what reached the line.
struct line_case {
  const char* name;
  std::vector<std::string> args;  // after -cp <terminal>
  int status;
  std::string out;
  std::string sent;                  // request_names() of the log
  std::vector<uint32_t> begin_words; // the FLASH_DOWNLOAD_BEGIN payload, when one was sent
};

void PrintTo(const line_case& c, std::ostream* os) { *os << c.name; }

class LineValues : public testing::TestWithParam<line_case> {};

TEST_P(LineValues, Runs) {
  const line_case& c = GetParam();
  temp_dir work;
  std::vector<std::string> args = {"-cp", SIM_PORT};
  args.insert(args.end(), c.args.begin(), c.args.end());
  board_setup setup;
  setup.cwd = work.path();
  const board_run run = run_board(setup, args);
  ASSERT_EQ(run.sim_error, "");
  ASSERT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.result.status, c.status);
  EXPECT_EQ(run.result.out, c.out);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.sim_status, 0);
  EXPECT_EQ(request_names(run.log), c.sent);
  for (const romsim_request& q : run.log.requests) {
    if (q.name == "FLASH_DOWNLOAD_BEGIN") {
      EXPECT_EQ(q.words, c.begin_words);
    }
  }
}

std::string line_case_name(const testing::TestParamInfo<line_case>& info) { return info.param.name; }

const std::string TOO_LARGE = "warning: espcomm_send_command(FLASH_DOWNLOAD_BEGIN) failed\n";
// One sector asked for from the start of a 64 KiB block: the ROM erases the next one too.
const std::string SECOND_SECTOR = "warning: 0x00001000-0x00001FFF is erased too: the bootloader rounds its erase up\n";
// The summary of a region erase through the ROM, which cannot tell where the flash ends.
std::string erased(uint32_t from, uint32_t to) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Erased 0x%08X-0x%08X as far as the flash reaches: the ROM does not report an erase past its end "
                "(-cs knows the chip's size)\n",
                from, to);
  return text;
}
const std::string FIRST_TWO_ERASED = SECOND_SECTOR + erased(0, 0x1FFF);

const line_case line_cases[] = {
    // A speed that is no positive whole number is refused before the port is opened.
    {"speed_empty", {"-cb", "", "-cz", "0x1000"}, 2, "error: invalid baud rate: \n", "", {}},
    {"speed_negative", {"-cb", "-9600", "-cz", "0x1000"}, 2, "error: invalid baud rate: -9600\n", "", {}},
    // A whole number beyond 32 bits keeps its low 32 bits: warned about when the port opens.
    // 2^32 + 115200: the low 32 bits are a standard rate, which every build's port takes.
    {"speed_beyond_32_bits", {"-cb", "4295082496", "-cz", "0x1000"}, 0,
     "Erasing 0x1000 bytes starting at 0x00000000\n" + FIRST_TWO_ERASED,
     "SYNC BEGIN", {0x1000, 4, 1024, 0}},
    // Addresses and sizes that do not fit 32 bits, or are negative, are refused before the port
    // opens, on both paths: nothing wraps to the boot sector or the top of the flash.
    {"address_beyond_32_bits", {"-ca", "0x100000000", "-cf", "app.bin"}, 2,
     "error: invalid flash address: 0x100000000 (more than 32 bits)\n", "", {}},
    {"address_far_beyond_32_bits", {"-ca", "0x1000000000001000", "-cz", "0x1000"}, 2,
     "error: invalid flash address: 0x1000000000001000 (more than 32 bits)\n", "", {}},
    {"address_negative", {"-ca", "-1000", "-cz", "0x1000"}, 2, "error: invalid flash address: -1000 (negative)\n", "", {}},
    {"address_negative_through_the_flasher", {"-cs", "0", "-ca", "-0x1", "-cz", "0x1000"}, 2,
     "error: invalid flash address: -0x1 (negative)\n", "", {}},
    {"erase_size_negative", {"-cz", "-1"}, 2, "error: invalid erase size: -1 (negative)\n", "", {}},
    {"erase_size_beyond_32_bits", {"-cz", "0x100001000"}, 2, "error: invalid erase size: 0x100001000 (more than 32 bits)\n",
     "", {}},
    {"erase_size_beyond_32_bits_through_the_flasher", {"-cs", "921600", "-cz", "0x100001000"}, 2,
     "error: invalid erase size: 0x100001000 (more than 32 bits)\n", "", {}},
    {"read_size_beyond_32_bits", {"-cg", "0x100000000", "x.bin"}, 2,
     "error: invalid read size: 0x100000000 (more than 32 bits)\n", "", {}},
    {"read_size_negative", {"-cg", "-0x1000", "x.bin"}, 2, "error: invalid read size: -0x1000 (negative)\n", "", {}},
    // A value that looks decimal but does not fit as hexadecimal is refused without the warning.
    {"decimal_looking_beyond_32_bits", {"-cz", "99999999999"}, 2,
     "error: invalid erase size: 99999999999 (more than 32 bits)\n", "", {}},
    // The flasher's fastest line is known before the port opens.
    {"flasher_rate_above_its_limit", {"-cs", "4000000", "-cz", "0x1000"}, 2,
     "error: -cs 4000000: the flasher reads its line at most at 3000000 bit/s\n", "", {}},
    // Within 32 bits but beyond the 16 MiB the ROM addresses: refused once connected, as before.
    {"region_beyond_16_MiB", {"-ca", "0xFFFFF000", "-cz", "0x2000"}, 2,
     "Erasing 0x2000 bytes starting at 0xFFFFF000\nwarning: Invalid size/address, too large: 2000 fffff000\n" + TOO_LARGE,
     "SYNC", {}},
    {"erase_size_empty", {"-cz", ""}, 2, "error: invalid erase size: \n", "", {}},
    {"erase_size_not_a_number", {"-cz", "zz"}, 2, "error: invalid erase size: zz\n", "", {}},
    {"erase_size_zero", {"-cz", "0"}, 0, "Erasing 0x0 bytes starting at 0x00000000\n", "SYNC BEGIN", {0, 0, 1024, 0}},
    {"erase_size_blank", {"-cz", " 0x1000"}, 0, "Erasing 0x1000 bytes starting at 0x00000000\n" + FIRST_TWO_ERASED,
     "SYNC BEGIN", {0x1000, 4, 1024, 0}},
    // Values written in decimal habit are read as hexadecimal, as always, with both readings said
    // before the erase; 0x, fewer than four digits, a hexadecimal digit or the same number either
    // way say nothing.
    {"decimal_looking_size_and_address", {"-ca", "10000", "-cz", "4096"}, 0,
     "warning: -ca 10000 is read as hexadecimal: 0x10000 = 65536; for 10000 write 0x2710\n"
     "warning: -cz 4096 is read as hexadecimal: 0x4096 = 16534 bytes; for 4096 bytes write 0x1000\n"
     "Erasing 0x4096 bytes starting at 0x00010000\n"
     "warning: 0x00015000-0x00015FFF is erased too: the bootloader rounds its erase up\n" +
         erased(0x10000, 0x15FFF),
     "SYNC BEGIN", {0x3000, 17, 1024, 0x10000}},
    {"hexadecimal_looking_values_say_nothing", {"-ca", "0x10000", "-ca", "010", "-ca", "1F00", "-ca", "0000", "-cz", "100"}, 0,
     "Erasing 0x100 bytes starting at 0x00000000\n" + FIRST_TWO_ERASED, "SYNC BEGIN", {0x1000, 1, 1024, 0}},
    // Settings after the last command that uses them had no effect: each is named at the end,
    // with where it stands.
    {"settings_after_the_last_command", {"-cz", "0x1000", "-ca", "0x1000", "-cb", "9600", "-cw", "-cd", "none"}, 0,
     "Erasing 0x1000 bytes starting at 0x00000000\n" + FIRST_TWO_ERASED +
         "warning: -ca 0x1000 (argument #6) comes after the last command that uses it: it had no effect\n"
         "warning: -cb 9600 (argument #8) comes after the last command that uses it: it had no effect\n"
         "warning: -cw (argument #9) comes after the last command that uses it: it had no effect\n"
         "warning: -cd none (argument #11) comes after the last command that uses it: it had no effect\n",
     "SYNC BEGIN", {0x1000, 4, 1024, 0}},
    // A chip erase uses the line but no address.
    // The second chip erase waits for the first to end (a SYNC answered), then synchronises.
    {"settings_used_by_a_later_command", {"-ca", "0x2000", "-cd", "none", "-ce", "-ce"}, 0,
     "Erasing the whole flash: the chip erases for up to 40 s and answers nothing meanwhile\n"
     "Erasing the whole flash: the chip erases for up to 40 s and answers nothing meanwhile\n"
     "warning: -ca 0x2000 (argument #4) comes after the last command that uses it: it had no effect\n",
     "SYNC BEGIN RAM_DOWNLOAD_BEGIN RAM_DOWNLOAD_FINISH SYNC*2 BEGIN RAM_DOWNLOAD_BEGIN RAM_DOWNLOAD_FINISH",
     {0, 512, 1024, 0}},
    // Typos refused before anything reaches the line.
    {"address_typo", {"-ca", "0x1G000", "-cz", "0x1000"}, 2, "error: invalid flash address: 0x1G000\n", "", {}},
    {"speed_with_suffix", {"-cb", "115200x", "-cz", "0x1000"}, 2, "error: invalid baud rate: 115200x\n", "", {}},
    {"erase_size_typo", {"-cz", "0x1G"}, 2, "error: invalid erase size: 0x1G\n", "", {}},
};
INSTANTIATE_TEST_SUITE_P(Line, LineValues, testing::ValuesIn(line_cases), line_case_name);

}  // namespace
