// The bad-input table: whatever a build leaves behind or a user types, the built program gives
// a clear message and exit status 0 or 2 (never a signal, never a hang), and writes every file
// right or not at all. Each case runs in a fresh directory with the fixtures reachable as fx/;
// standard output is compared whole and standard error must stay empty (a sanitizer report
// lands there). The cases of tests/cli are not repeated here.
//
// Every malformed object gets each of its sections dumped with -es and added to an image with
// -bs, so that every read path runs over it. Line settings with odd values run against the
// simulated ROM bootloader, whose request log shows what they turned into.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/faults/board_run.h"
#include "tests/support/run_program.h"

namespace {

// An image as the ROM loads it: header, segments, zero fill to one below a multiple of 16,
// checksum (0xEF combined with every data byte).
struct segment {
  uint32_t address;
  std::string data;
};

void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string image(uint32_t entry, const std::vector<segment>& segments, uint8_t mode = 0, uint8_t size_freq = 0) {
  std::string s = {'\xE9', static_cast<char>(segments.size()), static_cast<char>(mode), static_cast<char>(size_freq)};
  put_u32(s, entry);
  std::string data;
  for (const segment& seg : segments) {
    put_u32(s, seg.address);
    put_u32(s, static_cast<uint32_t>(seg.data.size()));
    s += seg.data;
    data += seg.data;
  }
  while (s.size() % 16 != 15) s.push_back('\0');
  s.push_back(static_cast<char>(block_checksum(data)));
  return s;
}

std::string padded(std::string data, size_t size) {
  data.resize(size, '\0');
  return data;
}

// The sections of the hand-made objects (tests/fixtures/malformed/make_malformed.py).
constexpr uint32_t kEntry = 0x40100004;
const std::string kText = "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F";
const std::string kData("\x78\x00\x7C\x01\xDC\x05", 6);
const std::string kRodata("blink demo\r\n\0", 13);
const std::string kNames("\0.text\0.data\0.rodata\0.shstrtab\0", 31);
const segment kTextSegment = {0x40100000, kText};
const segment kDataSegment = {0x3FFE8000, padded(kData, 8)};
const segment kRodataSegment = {0x3FFE8008, padded(kRodata, 16)};

// The example firmware.
constexpr uint32_t kBlinkEntry = 0x40100020;
constexpr uint32_t kBlinkData = 0x3FFE8000;
constexpr uint32_t kBlinkRodata = 0x3FFE8008;
std::string fixture(const std::string& path) { return read_file(std::string(QUARVEL_FIXTURES) + "/" + path); }

const std::string kAbsent = "\x01!absent";  // the file must not exist

struct expected_file {
  std::string path;
  std::string contents;  // the bytes, or kAbsent
};

struct input_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::vector<expected_file> files = {};
  double max_seconds = 30;
};

void PrintTo(const input_case& c, std::ostream* os) {
  *os << c.name << ":";
  for (size_t i = 0; i < c.args.size() && i < 40; ++i) *os << " '" << c.args[i] << "'";
  if (c.args.size() > 40) *os << " ...";
}

void run_case(const input_case& c, const std::function<void(const temp_dir&)>& prepare = {}) {
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(symlink(QUARVEL_FIXTURES, dir.file("fx").c_str()), 0);
  if (prepare) prepare(dir);
  const program_result r = run_program(QUARVEL_BINARY, c.args, dir.path(), 60);
  ASSERT_FALSE(r.timed_out) << "hangs";
  ASSERT_TRUE(r.status == 0 || r.status == 2) << "ended by a signal or with status " << r.status;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_LT(r.seconds, c.max_seconds);
  for (const expected_file& f : c.files) {
    const std::string path = dir.file(f.path);
    if (f.contents == kAbsent) {
      EXPECT_FALSE(file_exists(path)) << f.path << " should not exist";
      continue;
    }
    ASSERT_TRUE(file_exists(path)) << f.path << " missing";
    const std::string actual = read_file(path);
    EXPECT_EQ(actual.size(), f.contents.size()) << f.path;
    EXPECT_TRUE(actual == f.contents) << f.path << " differs";
  }
}

class BadInput : public testing::TestWithParam<input_case> {};

TEST_P(BadInput, Runs) { run_case(GetParam()); }

std::string case_name(const testing::TestParamInfo<input_case>& info) { return info.param.name; }

// Each of the standard sections dumped, then all added to an image.
std::vector<std::string> dumps_and_image(const std::string& object) {
  return {"-eo", "fx/malformed/" + object, "-es", ".text", "t.bin", "-es", ".data", "d.bin", "-es", ".rodata", "r.bin",
          "-es", ".shstrtab", "s.bin", "-bo", "i.bin", "-bs", ".text", "-bs", ".data", "-bs", ".rodata", "-bc"};
}

std::vector<expected_file> files(const std::string& t, const std::string& d, const std::string& r, const std::string& s,
                                 const std::string& i) {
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
const std::initializer_list<std::string> kAllDumps = {".text", ".data", ".rodata", ".shstrtab"};

const std::string kNoHeader = "error: can't read ELF file header\nerror: wrong header for ELF file!\n";
const std::string kHeadersUnreadable =
    "error: can't read stringtable section info from ELF file!\nerror: can't read section info #1 from ELF file\n";
const std::string kEmptyImage = image(kEntry, {});

const input_case malformed_cases[] = {
    // The open fails: nothing after it runs, nothing is written.
    {"header_only_40_bytes", dumps_and_image("header_only_40_bytes.elf"), 2, kNoHeader,
     files(kAbsent, kAbsent, kAbsent, kAbsent, kAbsent)},
    {"magic_7f454c58", dumps_and_image("magic_7f454c58.elf"), 2, "error: wrong header for ELF file!\n",
     files(kAbsent, kAbsent, kAbsent, kAbsent, kAbsent)},
    // No names: every lookup fails; the first -bs stops the run, the empty image is written.
    {"shstrndx_zero", dumps_and_image("shstrndx_zero.elf"), 2, missing("shstrndx_zero.elf", kAllDumps, ".text"),
     files(kAbsent, kAbsent, kAbsent, kAbsent, kEmptyImage)},
    {"only_null_section", dumps_and_image("only_null_section.elf"), 2,
     missing("only_null_section.elf", kAllDumps, ".text"),
     files(kAbsent, kAbsent, kAbsent, kAbsent, kEmptyImage)},
    {"name_offset_past_strtab", dumps_and_image("name_offset_past_strtab.elf"), 2,
     missing("name_offset_past_strtab.elf", {".data", ".rodata"}, ".data"),
     files(kText, kAbsent, kAbsent, kNames, image(kEntry, {kTextSegment}))},
    {"strtab_without_final_nul", dumps_and_image("strtab_without_final_nul.elf"), 2,
     missing("strtab_without_final_nul.elf", {".rodata"}, ".rodata"),
     files(kText, kData, kAbsent, std::string("\0.text\0.data\0.shstrtab\0.rodata", 30),
           image(kEntry, {kTextSegment, kDataSegment}))},
    {"section_headers_cut_at_3", dumps_and_image("section_headers_cut_at_3.elf"), 2,
     "error: can't read section info #3 from ELF file\n" +
         missing("section_headers_cut_at_3.elf", {".data", ".rodata"}, ".data"),
     files(kText, kAbsent, kAbsent, std::string("\0.shstrtab\0.text\0.data\0.rodata\0", 31),
           image(kEntry, {kTextSegment}))},
    // A section that cannot be read: -es writes no file and succeeds, -bs adds no segment and succeeds.
    {"section_size_0xfffffff0", dumps_and_image("section_size_0xfffffff0.elf"), 0,
     "error: can't malloc memory for ELF section 2 binary data\n"
     "error: can't malloc memory for ELF section 2 binary data\nerror: no data for binimage segment #1\n",
     files(kText, kAbsent, kRodata, kNames, image(kEntry, {kTextSegment, kRodataSegment}))},
    {"section_data_past_eof", dumps_and_image("section_data_past_eof.elf"), 0,
     "error: can't read section #2 binary data from ELF file\nerror: can't read section #3 binary data from ELF file\n"
     "error: can't read section #2 binary data from ELF file\nerror: no data for binimage segment #1\n"
     "error: can't read section #3 binary data from ELF file\nerror: no data for binimage segment #1\n",
     files(kText, kAbsent, kAbsent, kNames, image(kEntry, {kTextSegment}))},
    {"strtab_size_0xfffffff0", dumps_and_image("strtab_size_0xfffffff0.elf"), 2,
     "error: can't malloc memory for stringtable of ELF file\n" + missing("strtab_size_0xfffffff0.elf", kAllDumps, ".text"),
     files(kAbsent, kAbsent, kAbsent, kAbsent, kEmptyImage)},
    {"strtab_offset_past_eof", dumps_and_image("strtab_offset_past_eof.elf"), 2,
     "error: can't read stringtable from ELF file!\n" + missing("strtab_offset_past_eof.elf", kAllDumps, ".text"),
     files(kAbsent, kAbsent, kAbsent, kAbsent, kEmptyImage)},
    {"shoff_wraps_past_4gib", dumps_and_image("shoff_wraps_past_4gib.elf"), 2,
     kHeadersUnreadable + missing("shoff_wraps_past_4gib.elf", kAllDumps, ".text"),
     files(kAbsent, kAbsent, kAbsent, kAbsent, kEmptyImage)},
    // Read with the 32-bit little-endian layout: the entry is the low word of the 64-bit one, or
    // the big-endian word read backwards; no section can be found.
    {"elf64_object", dumps_and_image("elf64_object.elf"), 2, missing("elf64_object.elf", kAllDumps, ".text"),
     files(kAbsent, kAbsent, kAbsent, kAbsent, image(0x00401000, {}))},
    {"big_endian_object", dumps_and_image("big_endian_object.elf"), 2,
     kHeadersUnreadable + missing("big_endian_object.elf", kAllDumps, ".text"),
     files(kAbsent, kAbsent, kAbsent, kAbsent, image(0x04001040, {}))},
    {"duplicate_section_names",
     {"-eo", "fx/malformed/duplicate_section_names.elf", "-es", ".data", "d.bin", "-es", ".text", "t.bin", "-bo", "i.bin",
      "-bs", ".data", "-bs", ".text", "-bc"},
     0, "",
     {{"d.bin", "first"},
      {"t.bin", std::string("\0\1\2\3", 4)},
      {"i.bin", image(kEntry, {{0x3FFE8000, padded("first", 8)}, {0x40100000, std::string("\0\1\2\3", 4)}})}}},
    {"six_byte_section", {"-eo", "fx/malformed/six_byte_section.elf", "-es", ".six", "x.bin", "-bo", "i.bin", "-bs", ".six", "-bc"},
     0, "", {{"x.bin", "\1\2\3\4\5\6"}, {"i.bin", image(kEntry, {{0x3FFE8000, padded("\1\2\3\4\5\6", 8)}})}}},
    // Empty sections: no dump file, no segment, the command succeeds.
    {"empty_sections",
     {"-eo", "fx/malformed/empty_section.elf", "-es", ".empty", "e.bin", "-es", ".bss", "b.bin", "-bo", "i.bin", "-bs",
      ".empty", "-bs", ".bss", "-bc"},
     0,
     "warning: section .empty is empty: nothing written to e.bin\nwarning: section .bss is empty: nothing written to b.bin\n"
     "error: no data for binimage segment #0\nerror: no data for binimage segment #0\n",
     {{"e.bin", kAbsent}, {"b.bin", kAbsent}, {"i.bin", kEmptyImage}}},
};
INSTANTIATE_TEST_SUITE_P(Malformed, BadInput, testing::ValuesIn(malformed_cases), case_name);

#define BLINK "fx/firmware/blink.elf"

const input_case file_cases[] = {
    {"dev_null_as_object", {"-eo", "/dev/null", "-bo", "i.bin"}, 2, kNoHeader, {{"i.bin", kAbsent}}},
    // The fill goes to a full disk: the failed write is reported, the run fails.
    {"fill_to_full_disk", {"-eo", BLINK, "-bo", "/dev/full", "-bs", ".text", "-bp", "1048576", "-bs", ".data", "-bc"}, 2,
     "error: can't write binimage file \"/dev/full\": No space left on device\n"},
    // The largest fill the count can hold, into a sink: it fills to 4 GiB - 1 bytes and ends.
    {"fill_to_4gib_into_dev_null", {"-bo", "/dev/null", "-bp", "4294967295"}, 0, "", {}, 30},
};
INSTANTIATE_TEST_SUITE_P(Files, BadInput, testing::ValuesIn(file_cases), case_name);

const std::string kEmptyBlank = image(0, {});

const input_case value_cases[] = {
    // -br: a negative multiple has no value above the size with its bits clear, so it leaves
    // sizes unchanged; beyond 32 bits the low 32 bits count (2^32 + 8 is 8).
    {"section_multiples",
     {"-eo", BLINK, "-bo", "i.bin", "-br", "-4", "-bs", ".data", "-br", "4294967304", "-bs", ".data", "-br", " 3", "-bs",
      ".data", "-bs", ".rodata", "-bc"},
     0, "",
     {{"i.bin", image(kBlinkEntry, {{kBlinkData, fixture("firmware/blink.data.bin")},
                                    {kBlinkData, padded(fixture("firmware/blink.data.bin"), 8)},
                                    {kBlinkData, padded(fixture("firmware/blink.data.bin"), 8)},
                                    {kBlinkRodata, fixture("firmware/blink.rodata.bin")}})}}},
    // -bp: anything but a whole number is refused before the image is touched; the end of the
    // run finishes it as it was.
    {"pad_empty", {"-bo", "i.bin", "-bp", ""}, 2, "error: invalid padding size: \n", {{"i.bin", kEmptyBlank}}},
    {"pad_not_a_number", {"-bo", "i.bin", "-bp", "abc"}, 2, "error: invalid padding size: abc\n",
     {{"i.bin", kEmptyBlank}}},
    {"pad_with_suffix", {"-bo", "i.bin", "-bp", "32", "-bp", "48k"}, 2, "error: invalid padding size: 48k\n",
     {{"i.bin", kEmptyBlank + std::string(16, '\xAA') + kEmptyBlank}}},
    {"pad_blank_and_sign", {"-bo", "i.bin", "-bp", " +32", "-bp", "+48"}, 0, "",
     {{"i.bin", kEmptyBlank + std::string(16, '\xAA') + kEmptyBlank + std::string(32, '\xAA') + kEmptyBlank}}},
    {"pad_2_pow_32_is_0", {"-bo", "i.bin", "-bp", "4294967296"}, 2,
     "error: binimage_write_padto: address is less than size written\n", {{"i.bin", kEmptyBlank + kEmptyBlank}}},
    {"pad_2_pow_32_plus_16_is_16", {"-bo", "i.bin", "-bp", "4294967312"}, 0, "", {{"i.bin", kEmptyBlank + kEmptyBlank}}},
    {"pad_negative_beyond_32_bits", {"-bo", "i.bin", "-bp", "-4294967296"}, 2, "error: invalid padding size: -4294967296\n",
     {{"i.bin", kEmptyBlank}}},
    {"pad_most_negative", {"-bo", "i.bin", "-bp", "-2147483648"}, 2, "error: invalid padding size: -2147483648\n",
     {{"i.bin", kEmptyBlank}}},
    // Flash settings: names only, compared whole; the frequency is a number read like the others.
    {"mode_empty", {"-bo", "i.bin", "-bm", ""}, 2, "error: invalid flash mode value: \n", {{"i.bin", kEmptyBlank}}},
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
     {{"i.bin", image(0, {}, 0, 0x0F)}, {"j.bin", image(0, {}, 0, 0x01)}}},
    // Line settings that are whole numbers are silent at the default verbosity, however odd.
    {"line_settings_whole_numbers", {"-cb", " +9600", "-cb", "99999999999", "-ca", "-1", "-ca", "0x123456789", "-cp", ""},
     0, ""},
    // Devices that are no serial port: the open fails before anything is sent.
    {"port_empty", {"-cp", "", "-cf", BLINK}, 2,
     "error: cannot access \n\nerror: espcomm_open failed\nerror: espcomm_upload_mem failed\n"},
    {"port_not_a_terminal", {"-cp", "/dev/null", "-cz", "0x1000"}, 2, "error: setattr stage 1 failed\nerror: espcomm_open failed\n"},
    {"port_a_directory", {"-cp", "fx", "-ce"}, 2, "error: cannot access fx\n\nerror: espcomm_open failed\n"},
};
INSTANTIATE_TEST_SUITE_P(Values, BadInput, testing::ValuesIn(value_cases), case_name);

// Permissions do not stop root from reading, so this case needs an ordinary user.
TEST(BadInputFiles, UnreadableObject) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  run_case({"unreadable_object", {"-eo", "locked.elf", "-bo", "i.bin"}, 2, "error: can't open ELF file locked.elf\n",
            {{"i.bin", kAbsent}}},
           [](const temp_dir& dir) {
             write_file(dir.file("locked.elf"), fixture("firmware/blink.elf"));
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
  const board_run run = run_board({}, c.args, work.path(), 60);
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

const std::string kTooLarge = "warning: espcomm_send_command(FLASH_DOWNLOAD_BEGIN) failed\n";
// One sector asked for from the start of a 64 KiB block: the ROM erases the next one too.
const std::string kSecondSector = "warning: 0x00001000-0x00001FFF is erased too: the bootloader rounds its erase up\n";

const line_case line_cases[] = {
    // A speed that is no positive whole number is refused before the port is opened.
    {"speed_empty", {"-cb", "", "-cz", "0x1000"}, 2, "error: invalid baud rate: \n", "", {}},
    {"speed_negative", {"-cb", "-9600", "-cz", "0x1000"}, 2, "error: invalid baud rate: -9600\n", "", {}},
    // A whole number beyond 32 bits keeps its low 32 bits: warned about when the port opens.
    {"speed_beyond_32_bits", {"-cb", "99999999999", "-cz", "0x1000"}, 0,
     "warning: serialport_set_baudrate: baud rate 1215752191 may not work\nErasing 0x1000 bytes starting at 0x00000000\n" +
         kSecondSector,
     "SYNC BEGIN", {0x1000, 4, 1024, 0}},
    // Addresses and sizes keep their low 32 bits; a negative one wraps and is refused as too large.
    {"address_beyond_32_bits", {"-ca", "0x100010000", "-cz", "0x1000"}, 0,
     "Erasing 0x1000 bytes starting at 0x00010000\n"
     "warning: 0x00011000-0x00011FFF is erased too: the bootloader rounds its erase up\n",
     "SYNC BEGIN", {0x1000, 4, 1024, 0x10000}},
    {"address_negative", {"-ca", "-1", "-cz", "1"}, 2,
     "Erasing 0x1 bytes starting at 0xFFFFFFFF\nwarning: Invalid size/address, too large: 1 ffffffff\n" + kTooLarge, "SYNC",
     {}},
    {"erase_size_empty", {"-cz", ""}, 2, "error: invalid erase size: \n", "", {}},
    {"erase_size_not_a_number", {"-cz", "zz"}, 2, "error: invalid erase size: zz\n", "", {}},
    {"erase_size_zero", {"-cz", "0"}, 0, "Erasing 0x0 bytes starting at 0x00000000\n", "SYNC BEGIN", {0, 0, 1024, 0}},
    {"erase_size_negative", {"-cz", "-1"}, 2,
     "Erasing 0xFFFFFFFF bytes starting at 0x00000000\nwarning: Invalid size/address, too large: ffffffff 0\n" + kTooLarge,
     "SYNC", {}},
    {"erase_size_beyond_32_bits", {"-cz", "0x100001000"}, 0, "Erasing 0x1000 bytes starting at 0x00000000\n" + kSecondSector,
     "SYNC BEGIN", {0x1000, 4, 1024, 0}},
    {"erase_size_blank", {"-cz", " 0x1000"}, 0, "Erasing 0x1000 bytes starting at 0x00000000\n" + kSecondSector,
     "SYNC BEGIN", {0x1000, 4, 1024, 0}},
    // Typos refused before anything reaches the line.
    {"address_typo", {"-ca", "0x1G000", "-cz", "0x1000"}, 2, "error: invalid flash address: 0x1G000\n", "", {}},
    {"speed_with_suffix", {"-cb", "115200x", "-cz", "0x1000"}, 2, "error: invalid baud rate: 115200x\n", "", {}},
    {"erase_size_typo", {"-cz", "0x1G"}, 2, "error: invalid erase size: 0x1G\n", "", {}},
};
INSTANTIATE_TEST_SUITE_P(Line, LineValues, testing::ValuesIn(line_cases), line_case_name);

}  // namespace
