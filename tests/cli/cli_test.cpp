// The command-line table: each case runs the built program in a fresh directory, as a build
// system would, and compares its standard output, its exit status and the files it wrote.
// Standard error must stay empty in every case. The fixtures are reachable as fx/ from the
// case's directory, so messages that name files are the same in every run.
//
// Expected output is either inline or, for long texts, a golden file in tests/cli/golden
// ("@name"). QUARVEL_UPDATE_GOLDEN=1 rewrites the golden files from the program's output and
// fails every case that it rewrote: a run that updates compares nothing, so it can never pass.
// Review the change with git diff, then run again without the switch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_program.h"

namespace {

struct expected_file {
  std::string path;      // written by the program, relative to the case's directory
  std::string contents;  // "@fixture/relative/path", "=golden-file", "!absent", or the bytes
};

struct cli_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // "@golden-file" or the text itself
  std::vector<expected_file> files = {};
};

void PrintTo(const cli_case& c, std::ostream* os) {
  *os << c.name << ":";
  for (const auto& a : c.args) *os << " " << a;
}

std::string golden_path(const std::string& name) { return std::string(QUARVEL_GOLDEN) + "/" + name; }

// With the update switch set, writes the golden file and fails the case; true when it did, so
// that the caller compares nothing (the file now holds the very output under test).
bool update_golden(const std::string& path, const std::string& actual) {
  if (!std::getenv("QUARVEL_UPDATE_GOLDEN")) return false;
  write_file(path, actual);
  ADD_FAILURE() << "golden file " << path << " rewritten (QUARVEL_UPDATE_GOLDEN); check it, then run without";
  return true;
}

void check_output(const cli_case& c, const std::string& actual) {
  if (c.out.empty() || c.out[0] != '@') {
    EXPECT_EQ(actual, c.out) << c.name;
    return;
  }
  const std::string path = golden_path(c.out.substr(1));
  if (update_golden(path, actual)) return;
  ASSERT_TRUE(file_exists(path)) << "missing golden file " << path;
  EXPECT_EQ(actual, read_file(path)) << c.name << " (golden " << path << ")";
}

void check_file(const cli_case& c, const temp_dir& dir, const expected_file& f) {
  const std::string path = dir.file(f.path);
  if (f.contents == "!absent") {
    EXPECT_FALSE(file_exists(path)) << c.name << ": " << f.path << " should not exist";
    return;
  }
  ASSERT_TRUE(file_exists(path)) << c.name << ": " << f.path << " missing";
  const std::string actual = read_file(path);
  if (!f.contents.empty() && f.contents[0] == '=') {
    const std::string golden = golden_path(f.contents.substr(1));
    if (update_golden(golden, actual)) return;
    ASSERT_TRUE(file_exists(golden)) << "missing golden file " << golden;
    EXPECT_TRUE(actual == read_file(golden)) << c.name << ": " << f.path << " differs from " << golden;
  } else if (!f.contents.empty() && f.contents[0] == '@') {
    EXPECT_EQ(actual, read_file(std::string(QUARVEL_FIXTURES) + "/" + f.contents.substr(1)))
        << c.name << ": " << f.path;
  } else {
    EXPECT_EQ(actual, f.contents) << c.name << ": " << f.path;
  }
}

void run_case(const cli_case& c) {
  SCOPED_TRACE(c.name);
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(symlink(QUARVEL_FIXTURES, dir.file("fx").c_str()), 0);
  const program_result r = run_program(QUARVEL_BINARY, c.args, dir.path(), 60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "") << "nothing goes to standard error";
  check_output(c, r.out);
  for (const auto& f : c.files) check_file(c, dir, f);
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The image without segments: magic, no segments, the two flash bytes, the entry address,
// seven zero bytes and the checksum 0xEF.
std::string empty_image(int mode, int size_freq, uint32_t entry) {
  std::string s = bytes({0xE9, 0x00, mode, size_freq, static_cast<int>(entry & 0xFF),
                         static_cast<int>((entry >> 8) & 0xFF), static_cast<int>((entry >> 16) & 0xFF),
                         static_cast<int>(entry >> 24)});
  s.append(7, '\0');
  s.push_back(static_cast<char>(0xEF));
  return s;
}

const char kInvalid[] = "error: Invalid argument or value after %s (argument #%d)\n";

std::string invalid(const std::string& arg, int index) {
  std::string s = kInvalid;
  s.replace(s.find("%s"), 2, arg);
  s.replace(s.find("%d"), 2, std::to_string(index));
  return s;
}

class Cli : public testing::TestWithParam<cli_case> {};

std::string case_name(const testing::TestParamInfo<cli_case>& param_info) { return param_info.param.name; }

TEST_P(Cli, Runs) { run_case(GetParam()); }

const cli_case driver_cases[] = {
    {"no_arguments", {}, 0, "error: No arguments given. Use -h for help.\n"},
    {"help", {"-h"}, 0, "@usage.txt"},
    {"help_quiet", {"-q", "-h"}, 0, "@usage.txt"},
    {"help_question_mark", {"-?"}, 0, "@usage.txt"},
    {"help_long_form", {"-help"}, 0, "@usage.txt"},
    {"banner_at_v", {"-v"}, 0, "quarvel v0.4.13\n"},
    {"bare_file_name", {"app.elf", "-h"}, 2, invalid("app.elf", 2)},
    {"lone_dash", {"-"}, 2, invalid("-", 2)},
    {"unknown_letter", {"-x"}, 2, invalid("-x", 2)},
    {"bare_b", {"-b"}, 2, invalid("-b", 2)},
    {"bare_c", {"-c"}, 2, invalid("-c", 2)},
    {"bare_e", {"-e"}, 2, invalid("-e", 2)},
    {"unknown_image_option", {"-bx"}, 2, invalid("-bx", 2)},
    {"missing_value_last", {"-v", "-bz"}, 2, "quarvel v0.4.13\n" + invalid("-bz", 3)},
    {"es_needs_two_values", {"-es", ".text"}, 2, invalid("-es", 2)},
    {"d_alias_missing_value", {"-d", ".text"}, 2,
     "warning: USING -d IS DEPRECATED, USE -es INSTEAD. FIXING COMMAND\n" + invalid("-es", 2)},
    {"d_alias_long_form", {"-dx", ".text"}, 2,
     "warning: USING -d IS DEPRECATED, USE -es INSTEAD. FIXING COMMAND\n" + invalid("-es", 2)},
    {"stops_at_first_invalid", {"-bm", "dio", "-zz", "-h"}, 2, invalid("-zz", 4)},
    {"help_in_the_middle", {"-h", "-bm", "nope"}, 2, "@usage_then_invalid_mode.txt"},
    {"quiet_at_the_end", {"-v", "-bm", "dio", "-q"}, 0, ""},
    {"quiet_keeps_errors", {"-bm", "nope", "-q"}, 2, "error: invalid flash mode value: nope\n"},
    {"ec_without_object", {"-ec"}, 2, ""},
    {"bc_without_image", {"-bc"}, 2, ""},
    {"value_starting_with_q_silences", {"-v", "-bm", "dio", "-cp", "-quiet"}, 0, ""},
    {"unknown_board_lists_the_known_ones", {"-cd", "NodeMCU"}, 2,
     "error: unknown board: NodeMCU\nknown boards are: none lumo zindo nodemcu dtrset \n"},
    {"board_listing_even_when_quiet", {"-q", "-cd", ""}, 2,
     "error: unknown board: \nknown boards are: none lumo zindo nodemcu dtrset \n"},
    {"link_settings", {"-vv", "-cp", "/dev/ttyS3", "-cb", "9600", "-ca", "1000", "-ca", "0x2000", "-cd", "lumo"}, 0,
     "quarvel v0.4.13\n\tsetting port from /dev/ttyUSB0 to /dev/ttyS3\n\tsetting baudrate from 115200 to 9600\n"
     "\tsetting address from 0x00000000 to 0x00001000\n\tsetting address from 0x00001000 to 0x00002000\n"
     "\tsetting board to lumo\n"},
    {"value_of_vs_raises_verbosity", {"-cp", "-vv", "-cb", "9600"}, 0,
     "quarvel v0.4.13\n\tsetting port from /dev/ttyUSB0 to -vv\n\tsetting baudrate from 115200 to 9600\n"},
};
INSTANTIATE_TEST_SUITE_P(Driver, Cli, testing::ValuesIn(driver_cases),
                         case_name);

const cli_case flash_setting_cases[] = {
    {"modes_any_case", {"-v", "-bm", "QIO", "-bm", "Dio", "-bm", "dout", "-bm", "qout"}, 0,
     "quarvel v0.4.13\n"
     "setting flash mode from qio to qio\n"
     "setting flash mode from qio to dio\n"
     "setting flash mode from dio to dout\n"
     "setting flash mode from dout to qout\n"},
    {"invalid_mode", {"-bm", "quad"}, 2, "error: invalid flash mode value: quad\n"},
    {"sizes", {"-v", "-bz", "512k", "-bz", "4m", "-bz", "16M", "-bz", "256K"}, 0,
     "quarvel v0.4.13\n"
     "setting flash size from 512K to 512K\n"
     "setting flash size from 512K to 4M\n"
     "setting flash size from 4M to 16M\n"
     "setting flash size from 16M to 256K\n"},
    {"size_32m_refused", {"-bz", "32M"}, 2, "error: invalid flash size value: 32M\n"},
    {"frequencies", {"-v", "-bf", "80MHz", "-bf", "26.7", "-bf", "20", "-bf", "40M"}, 0,
     "quarvel v0.4.13\n"
     "setting flash frequency from 40 to 80\n"
     "setting flash frequency from 80 to 26\n"
     "setting flash frequency from 26 to 20\n"
     "setting flash frequency from 20 to 40\n"},
    {"frequency_hex_refused", {"-bf", "0x28"}, 2, "error: invalid flash frequency value: 0x28\n"},
    {"frequency_27_refused", {"-bf", "27"}, 2, "error: invalid flash frequency value: 27\n"},
    {"settings_reach_the_image", {"-bz", "4M", "-bf", "80", "-bm", "dio", "-bo", "out.bin", "-bc"}, 0, "",
     {{"out.bin", empty_image(2, 0x4F, 0)}}},
    {"settings_before_and_after_open", {"-bf", "80", "-bo", "out.bin", "-bz", "4M", "-bc"}, 0, "",
     {{"out.bin", empty_image(0, 0x4F, 0)}}},
    {"image_finished_at_end_of_run", {"-bo", "out.bin"}, 0, "", {{"out.bin", empty_image(0, 0, 0)}}},
    {"image_finished_after_error", {"-bo", "out.bin", "-bm", "bad"}, 2,
     "error: invalid flash mode value: bad\n", {{"out.bin", empty_image(0, 0, 0)}}},
    {"pad_then_trailing_image", {"-bo", "out.bin", "-bp", "32"}, 0, "",
     {{"out.bin", empty_image(0, 0, 0) + std::string(16, '\xAA') + empty_image(0, 0, 0)}}},
    {"negative_pad_refused", {"-bo", "out.bin", "-bp", "-1"}, 2, "error: invalid padding size: -1\n",
     {{"out.bin", empty_image(0, 0, 0)}}},
    {"bo_while_open_fails", {"-bo", "a.bin", "-bo", "b.bin"}, 2, "",
     {{"a.bin", empty_image(0, 0, 0)}, {"b.bin", "!absent"}}},
    {"bo_in_missing_directory", {"-bo", "no/such/dir.bin"}, 2,
     "error: can't open binimage file \"no/such/dir.bin\" for writing, aborting\n"},
};
INSTANTIATE_TEST_SUITE_P(FlashSettings, Cli, testing::ValuesIn(flash_setting_cases),
                         case_name);

#define BLINK "fx/firmware/blink.elf"
#define BOOT "fx/firmware/boot.elf"
#define BAD "fx/malformed/"

const cli_case elf_cases[] = {
    {"dump_sections", {"-v", "-eo", BLINK, "-es", ".text", "t.bin", "-es", ".data", "d.bin", "-es", ".rodata", "r.bin",
                       "-es", ".irom0.text", "i.bin", "-ec"},
     0, "@dump_sections.txt",
     {{"t.bin", "@firmware/blink.text.bin"}, {"d.bin", "@firmware/blink.data.bin"},
      {"r.bin", "@firmware/blink.rodata.bin"}, {"i.bin", "@firmware/blink.irom0.text.bin"}}},
    {"dump_via_d_alias", {"-eo", BOOT, "-d", ".text", "t.bin", "-d", ".data", "d.bin"}, 0,
     "warning: USING -d IS DEPRECATED, USE -es INSTEAD. FIXING COMMAND\n"
     "warning: USING -d IS DEPRECATED, USE -es INSTEAD. FIXING COMMAND\n",
     {{"t.bin", "@firmware/boot.text.bin"}, {"d.bin", "@firmware/boot.data.bin"}}},
    // Build scripts dump sections an object may lack: no failure, but a misspelt name shows.
    {"dump_missing_section", {"-eo", BLINK, "-es", ".nope", "x.bin", "-es", ".TEXT", "y.bin"}, 0,
     "warning: section .nope not found in " BLINK ": nothing written to x.bin\n"
     "warning: section .TEXT not found in " BLINK ": nothing written to y.bin\n",
     {{"x.bin", "!absent"}, {"y.bin", "!absent"}}},
    {"dump_without_object", {"-es", ".text", "x.bin"}, 0, "warning: no ELF file is open: nothing written to x.bin\n",
     {{"x.bin", "!absent"}}},
    {"dump_to_missing_directory", {"-eo", BLINK, "-es", ".text", "no/dir/t.bin"}, 2,
     "error: can't open file \"no/dir/t.bin\" to save binary dump of ELF section \".text\"\n"},
    {"trace_header_and_sections", {"-vvv", "-eo", BLINK, "-bs", ".data", "-ec"}, 0, "@trace_blink.txt"},
    {"open_twice_fails_silently", {"-eo", BLINK, "-eo", BOOT}, 2, ""},
    {"missing_file", {"-eo", "nope.elf"}, 2, "error: can't open ELF file nope.elf\n"},
    {"directory_as_object", {"-eo", "fx"}, 2, "@directory_as_object.txt"},
    {"short_file", {"-eo", BAD "header_only_40_bytes.elf"}, 2,
     "error: can't read ELF file header\nerror: wrong header for ELF file!\n"},
    {"wrong_magic", {"-eo", BAD "magic_7f454c58.elf"}, 2, "error: wrong header for ELF file!\n"},
    {"malformed_shstrndx_zero", {"-vv", "-eo", BAD "shstrndx_zero.elf", "-es", ".text", "t.bin"}, 0,
     "@malformed_shstrndx_zero.txt", {{"t.bin", "!absent"}}},
    {"malformed_only_null_section", {"-vv", "-eo", BAD "only_null_section.elf"}, 0, "@malformed_only_null.txt"},
    {"malformed_name_past_strtab", {"-vvv", "-eo", BAD "name_offset_past_strtab.elf"}, 0, "@malformed_name_past_strtab.txt"},
    {"malformed_strtab_without_nul", {"-vvv", "-eo", BAD "strtab_without_final_nul.elf"}, 0,
     "@malformed_strtab_without_nul.txt"},
    {"malformed_headers_cut", {"-vv", "-eo", BAD "section_headers_cut_at_3.elf", "-es", ".rodata", "r.bin"}, 0,
     "@malformed_headers_cut.txt", {{"r.bin", "!absent"}}},
    {"malformed_huge_section", {"-eo", BAD "section_size_0xfffffff0.elf", "-es", ".data", "d.bin", "-es", ".text", "t.bin"}, 0,
     "@malformed_huge_section.txt", {{"d.bin", "!absent"}, {"t.bin", "=malformed_text.bin"}}},
    {"huge_padding_multiple", {"-eo", BLINK, "-br", "1073741824", "-bo", "a.bin", "-bs", ".data"}, 0,
     "error: can't malloc memory for ELF section 2 binary data\nerror: no data for binimage segment #0\n",
     {{"a.bin", "=empty_image_blink_entry.bin"}}},
    {"malformed_huge_strtab", {"-eo", BAD "strtab_size_0xfffffff0.elf"}, 0, "@malformed_huge_strtab.txt"},
    {"malformed_elf64", {"-vv", "-eo", BAD "elf64_object.elf"}, 0, "@malformed_elf64.txt"},
    {"malformed_big_endian", {"-vv", "-eo", BAD "big_endian_object.elf"}, 0, "@malformed_big_endian.txt"},
    {"duplicate_names_first_wins", {"-eo", BAD "duplicate_section_names.elf", "-es", ".text", "t.bin"}, 0, "",
     {{"t.bin", "=duplicate_first_text.bin"}}},
};
INSTANTIATE_TEST_SUITE_P(Elf, Cli, testing::ValuesIn(elf_cases), case_name);

std::vector<std::string> many_sections(int count) {
  std::vector<std::string> args = {"-eo", BLINK, "-bo", "many.bin"};
  for (int i = 0; i < count; ++i) args.insert(args.end(), {"-bs", ".data"});
  return args;
}

const cli_case image_cases[] = {
    {"255_segments", many_sections(255), 0, "", {{"many.bin", "=255_segments.bin"}}},
    {"256th_segment_fails_the_command", many_sections(256), 2,
     "error: can't add segment #255 to binimage: an image holds at most 255 segments\n",
     {{"many.bin", "=255_segments.bin"}}},
    {"application_image", {"-v", "-eo", BLINK, "-bo", "app.bin", "-bs", ".text", "-bs", ".data", "-bs", ".rodata", "-bc"},
     0, "@application_image.txt", {{"app.bin", "=blink_app.bin"}}},
    {"boot_and_application_in_one_file",
     {"-v", "-eo", BOOT, "-bo", "flash.bin", "-bm", "dio", "-bz", "4M", "-bs", ".text", "-bs", ".data", "-bp", "4096",
      "-ec", "-eo", BLINK, "-bs", ".irom0.text", "-bs", ".text", "-bs", ".data", "-bs", ".rodata", "-bc"},
     0, "@boot_and_application.txt", {{"flash.bin", "=boot_and_blink_flash.bin"}}},
    {"section_multiple_4096", {"-v", "-eo", BLINK, "-br", "4096", "-bo", "big.bin", "-bs", ".rodata", "-br", "0", "-bs",
                               ".data"},
     0, "@section_multiple_4096.txt", {{"big.bin", "=rodata_4096_data_6.bin"}}},
    {"missing_section_fails", {"-eo", BLINK, "-bo", "app.bin", "-bs", ".txet", "-bs", ".text"}, 2,
     "error: section .txet not found in " BLINK "\n", {{"app.bin", "=empty_image_blink_entry.bin"}}},
    {"section_before_any_object", {"-bo", "app.bin", "-bs", ".text"}, 2, "error: no ELF file is open\n",
     {{"app.bin", empty_image(0, 0, 0)}}},
    {"missing_section_shows_when_quiet", {"-q", "-eo", BLINK, "-bs", ".txet"}, 2,
     "error: section .txet not found in " BLINK "\n"},
    {"empty_section_adds_nothing", {"-eo", BAD "empty_section.elf", "-bo", "e.bin", "-bs", ".empty"}, 0,
     "error: no data for binimage segment #0\n", {{"e.bin", "=empty_section_image.bin"}}},
    {"segments_before_open_are_discarded", {"-v", "-eo", BLINK, "-bs", ".data", "-bo", "app.bin", "-bc"}, 0,
     "@segments_before_open.txt", {{"app.bin", "=empty_image_blink_entry.bin"}}},
    {"image_to_full_disk", {"-eo", BLINK, "-bo", "/dev/full", "-bs", ".text", "-bc"}, 2, "@image_to_full_disk.txt"},
    {"dump_to_full_disk", {"-eo", BLINK, "-es", ".text", "/dev/full"}, 2, "@dump_to_full_disk.txt"},
    {"pad_below_image_length", {"-eo", BLINK, "-bo", "app.bin", "-bs", ".text", "-bp", "16"}, 2,
     "error: binimage_write_padto: address is less than size written\n"},
};
INSTANTIATE_TEST_SUITE_P(Image, Cli, testing::ValuesIn(image_cases), case_name);

#define NO_PORT "/nonexistent/tty"  // a port that shows "cannot access" if anything touches it

// Slips that used to pass unnoticed: each is refused when its option is read, before any port
// is touched, or reported where it used to be silent.
const cli_case safety_cases[] = {
    {"long_help", {"--help"}, 0, "@usage.txt"},
    {"long_version", {"--version"}, 0, "quarvel v0.4.13\n"},
    {"long_version_when_quiet", {"-q", "--version", "-bm", "dio"}, 0, "quarvel v0.4.13\n"},
    {"other_long_option", {"--verbose"}, 2, invalid("--verbose", 2)},
    {"address_typo", {"-cp", NO_PORT, "-ca", "0x1G000", "-cf", BLINK}, 2, "error: invalid flash address: 0x1G000\n"},
    {"address_empty", {"-cp", NO_PORT, "-ca", "", "-cf", BLINK}, 2, "error: invalid flash address: \n"},
    {"erase_size_typo", {"-cp", NO_PORT, "-cz", "0x1G"}, 2, "error: invalid erase size: 0x1G\n"},
    {"speed_word", {"-cp", NO_PORT, "-cb", "fast", "-cf", BLINK}, 2, "error: invalid baud rate: fast\n"},
    {"speed_zero", {"-cp", NO_PORT, "-cb", "0", "-cf", BLINK}, 2, "error: invalid baud rate: 0\n"},
    {"speed_with_suffix", {"-cp", NO_PORT, "-cb", "115200x", "-cf", BLINK}, 2, "error: invalid baud rate: 115200x\n"},
    {"speed_negative", {"-cp", NO_PORT, "-cb", "-9600", "-ce"}, 2, "error: invalid baud rate: -9600\n"},
    {"pad_with_suffix", {"-bo", "i.bin", "-bp", "4k"}, 2, "error: invalid padding size: 4k\n",
     {{"i.bin", empty_image(0, 0, 0)}}},
    {"pad_hexadecimal", {"-bo", "i.bin", "-bp", "0x1000"}, 2, "error: invalid padding size: 0x1000\n"},
    {"multiple_with_suffix", {"-eo", BLINK, "-br", "4k", "-bo", "i.bin"}, 2,
     "error: invalid section size multiple: 4k\n", {{"i.bin", "!absent"}}},
    {"multiple_empty", {"-br", ""}, 2, "error: invalid section size multiple: \n"},
    // .bss occupies no bytes of the file: zeros, not the file bytes at its recorded offset.
    {"nobits_section_reads_as_zeros", {"-eo", BLINK, "-es", ".bss", "bss.bin", "-bo", "b.bin", "-bs", ".bss"}, 0, "",
     {{"bss.bin", std::string(4, '\0')},
      {"b.bin", bytes({0xE9, 1, 0, 0, 0x20, 0x00, 0x10, 0x40, 0x18, 0x80, 0xFE, 0x3F, 4, 0, 0, 0, 0, 0, 0, 0}) +
                    std::string(11, '\0') + bytes({0xEF})}}},
    // At the end of the run the ELF object is closed before the image still open is finished.
    {"end_of_run_order", {"-vv", "-eo", BLINK, "-bo", "b.bin", "-bs", ".bss"}, 0, "@end_of_run_order.txt"},
};
INSTANTIATE_TEST_SUITE_P(Safety, Cli, testing::ValuesIn(safety_cases), case_name);

}  // namespace
