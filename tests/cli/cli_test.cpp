// The command-line table: the driver's options, the flash settings, the ELF reader and the image
// writer as a user reaches them, each case run by the shared program table (program_table.h).
// Long expected texts and images are golden files in tests/cli/golden; QUARVEL_UPDATE_GOLDEN=1
// rewrites them from the program's output and fails every case that it rewrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/image_bytes.h"
#include "tests/support/program_system.h"
#include "tests/support/program_table.h"

namespace {

// The image without segments, with these flash settings and entry.
std::string empty_image(uint8_t mode, uint8_t size_freq, uint32_t entry) { return image_bytes(entry, {}, mode, size_freq); }

// invalid() swaps out the marks %s and %d itself, with no printf involved. The newline at the end
// is part of the expected text, so a row can join this message straight onto earlier output, as
// missing_value_last does after the banner line.
constexpr char INVALID[] = "error: Invalid argument or value after %s (argument #%d)\n";

// The index counts the program's name as #1, so the first argument is #2: in "-bm dio -zz -h" the
// numbers are 2, 3, 4 and 5, and -zz is reported as #4. When a value is missing, the option is
// named at its own place: "-v -bz" gives -bz as #3. The old -d forms are reported under the name
// they are turned into, -es, still at the place where -d stood.
std::string invalid(const std::string& arg, int index) {
  std::string s = INVALID;
  s.replace(s.find("%s"), 2, arg);
  // The leftmost match is taken and the text of arg already stands before this mark, so arg must
  // not contain "%d": the number would land inside it. The 2 is the length of the mark.
  s.replace(s.find("%d"), 2, std::to_string(index));
  return s;
}

// The end of a run that ran all its commands names each setting that no command after it used.
std::string warning_no_effect(const std::string& setting, int index) {
  // The setting is passed as typed, option and value with a space between, while the index is that
  // of the option alone. In link_settings -vv is #2, so -cp is #3 and its value #4; the following
  // options are then #5, #7, #9 and #11. The warnings are expected in the order of the options,
  // after the trace lines.
  return "warning: " + setting + " (argument #" + std::to_string(index) +
         ") comes after the last command that uses it: it had no effect\n";
}

// The fixture holds no state: it exists to give the tables below one parameter type. What differs
// between two cases therefore has to be in their rows, and a new table needs an instantiation of
// its own or its rows never run.
class Cli : public testing::TestWithParam<program_case> {};

// A row gives the test's name, the arguments without the program's name, the exit status, the
// complete expected text and, where it matters, the files with their expected contents; absent()
// stands for a file that must not exist. The rows use two statuses, 0 for a completed run and 2
// for a refused or failed one.
TEST_P(Cli, Runs) { run_program_case(GetParam()); }

// Quietness and verbosity hold for the whole run, wherever they stand: a -q at the end still
// removes the banner and trace of what came before it, but not the error messages. They are even
// found in the place of a value: "-cp -quiet" silences the run, and "-cp -vv" sets the port to
// "-vv" and also turns the trace on. Where status 2 comes with an empty text, as for a lone -ec or
// -bc, the status is the one sign of the failure.
const program_case driver_cases[] = {
    {"no_arguments", {}, 0, "error: No arguments given. Use -h for help.\n"},
    {"help", {"-h"}, 0, golden("usage.txt")},
    {"help_quiet", {"-q", "-h"}, 0, golden("usage.txt")},
    {"help_question_mark", {"-?"}, 0, golden("usage.txt")},
    {"help_long_form", {"-help"}, 0, golden("usage.txt")},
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
    {"help_in_the_middle", {"-h", "-bm", "nope"}, 2, golden("usage_then_invalid_mode.txt")},
    {"quiet_at_the_end", {"-v", "-bm", "dio", "-q"}, 0, ""},
    {"quiet_keeps_errors", {"-bm", "nope", "-q"}, 2, "error: invalid flash mode value: nope\n"},
    {"ec_without_object", {"-ec"}, 2, ""},
    {"bc_without_image", {"-bc"}, 2, ""},
    {"value_starting_with_q_silences", {"-v", "-bm", "dio", "-cp", "-quiet"}, 0, ""},
    {"unknown_board_lists_the_known_ones", {"-cd", "NodeMCU"}, 2,
     "error: unknown board: NodeMCU\nknown boards are: none lumo zindo nodemcu dtrset usbjtag \n"},
    {"board_listing_even_when_quiet", {"-q", "-cd", ""}, 2,
     "error: unknown board: \nknown boards are: none lumo zindo nodemcu dtrset usbjtag \n"},
    {"link_settings", {"-vv", "-cp", "/dev/ttyS3", "-cb", "9600", "-ca", "1000", "-ca", "0x2000", "-cd", "lumo"}, 0,
     "quarvel v0.4.13\n\tsetting port from " + DEFAULT_PORT + " to /dev/ttyS3\n\tsetting baudrate from 115200 to 9600\n"
     "warning: -ca 1000 is read as hexadecimal: 0x1000 = 4096; for 1000 write 0x3E8\n"
     "\tsetting address from 0x00000000 to 0x00001000\n\tsetting address from 0x00001000 to 0x00002000\n"
     "\tsetting board to lumo\n" +
         warning_no_effect("-cp /dev/ttyS3", 3) + warning_no_effect("-cb 9600", 5) + warning_no_effect("-ca 1000", 7) +
         warning_no_effect("-ca 0x2000", 9) + warning_no_effect("-cd lumo", 11)},
    {"value_of_vs_raises_verbosity", {"-cp", "-vv", "-cb", "9600"}, 0,
     "quarvel v0.4.13\n\tsetting port from " + DEFAULT_PORT + " to -vv\n\tsetting baudrate from 115200 to 9600\n" +
         warning_no_effect("-cp -vv", 2) + warning_no_effect("-cb 9600", 4)},
};
INSTANTIATE_TEST_SUITE_P(Driver, Cli, testing::ValuesIn(driver_cases), program_case_name);

// The trace rows chain their settings, so each "from" value is the one set just before, and the
// first shows the default: qio, 512K, 40. The image rows check the same values in the header,
// where the size is the high half of a byte and the frequency the low half: 4M with 80 gives 0x4F,
// the defaults give 0x00. Settings still count after -bo, as long as the image has not been
// finished.
const program_case flash_setting_cases[] = {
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
     {{"a.bin", empty_image(0, 0, 0)}, {"b.bin", absent()}}},
    {"bo_in_missing_directory", {"-bo", "no/such/dir.bin"}, 2,
     "error: can't open binimage file \"no/such/dir.bin\" for writing, aborting\n"},
};
// An ESP8266 image that is open when the run ends is finished, even if a later option failed,
// which is why the error rows still expect a complete file. In pad_then_trailing_image the empty
// image takes 16 bytes, -bp 32 adds 16 bytes of 0xAA to reach 32, and the image started after the
// padding is finished at the end of the run.
INSTANTIATE_TEST_SUITE_P(FlashSettings, Cli, testing::ValuesIn(flash_setting_cases), program_case_name);

// These paths are macros because the rows rely on the compiler joining neighbouring string
// literals, as in "not found in " BLINK ": nothing written"; a constant variable could not be used
// that way. The program repeats the path as it was given, so the same macro serves as argument and
// as part of the expected message.
#define BLINK "fx/firmware/blink.elf"
#define BOOT "fx/firmware/boot.elf"
// Ends with a slash so that a file name can follow directly: BAD "elf64_object.elf".
#define BAD "fx/malformed/"

// Dumping with -es is lenient where adding to an image with -bs is strict: a section that is not
// found, or no open object at all, gives a warning, status 0 and no output file. Names are
// compared with their case, so .TEXT does not find .text. An output file that can't be opened is a
// failure with status 2. A second -eo without -ec between them fails as well, with no message.
const program_case elf_cases[] = {
    {"dump_sections", {"-v", "-eo", BLINK, "-es", ".text", "t.bin", "-es", ".data", "d.bin", "-es", ".rodata", "r.bin",
                       "-es", ".irom0.text", "i.bin", "-ec"},
     0, golden("dump_sections.txt"),
     {{"t.bin", fixture_file("firmware/blink.text.bin")}, {"d.bin", fixture_file("firmware/blink.data.bin")},
      {"r.bin", fixture_file("firmware/blink.rodata.bin")}, {"i.bin", fixture_file("firmware/blink.irom0.text.bin")}}},
    {"dump_via_d_alias", {"-eo", BOOT, "-d", ".text", "t.bin", "-d", ".data", "d.bin"}, 0,
     "warning: USING -d IS DEPRECATED, USE -es INSTEAD. FIXING COMMAND\n"
     "warning: USING -d IS DEPRECATED, USE -es INSTEAD. FIXING COMMAND\n",
     {{"t.bin", fixture_file("firmware/boot.text.bin")}, {"d.bin", fixture_file("firmware/boot.data.bin")}}},
    // Build scripts dump sections an object may lack: no failure, but a misspelt name shows.
    {"dump_missing_section", {"-eo", BLINK, "-es", ".nope", "x.bin", "-es", ".TEXT", "y.bin"}, 0,
     "warning: section .nope not found in " BLINK ": nothing written to x.bin\n"
     "warning: section .TEXT not found in " BLINK ": nothing written to y.bin\n",
     {{"x.bin", absent()}, {"y.bin", absent()}}},
    {"dump_without_object", {"-es", ".text", "x.bin"}, 0, "warning: no ELF file is open: nothing written to x.bin\n",
     {{"x.bin", absent()}}},
    {"dump_to_missing_directory", {"-eo", BLINK, "-es", ".text", "no/dir/t.bin"}, 2,
     "error: can't open file \"no/dir/t.bin\" to save binary dump of ELF section \".text\"\n"},
    {"trace_header_and_sections", {"-vvv", "-eo", BLINK, "-bs", ".data", "-ec"}, 0, golden("trace_blink.txt")},
    {"open_twice_fails_silently", {"-eo", BLINK, "-eo", BOOT}, 2, ""},
    // The reason on a line of its own, as the other file errors give it.
    {"missing_file", {"-eo", "nope.elf"}, 2, "error: can't open ELF file nope.elf\nerror: nope.elf: No such file or directory\n"},
    // The Windows C runtime does not open a directory as a file.
    {"directory_as_object", {"-eo", "fx"}, 2,
     on_system(golden("directory_as_object.txt"), "error: can't open ELF file fx\nerror: fx: Permission denied\n")},
    {"short_file", {"-eo", BAD "header_only_40_bytes.elf"}, 2,
     "error: can't read ELF file header\nerror: wrong header for ELF file!\n"},
    {"wrong_magic", {"-eo", BAD "magic_7f454c58.elf"}, 2, "error: wrong header for ELF file!\n"},
    {"malformed_shstrndx_zero", {"-vv", "-eo", BAD "shstrndx_zero.elf", "-es", ".text", "t.bin"}, 0,
     golden("malformed_shstrndx_zero.txt"), {{"t.bin", absent()}}},
    {"malformed_only_null_section", {"-vv", "-eo", BAD "only_null_section.elf"}, 0, golden("malformed_only_null.txt")},
    {"malformed_name_past_strtab", {"-vvv", "-eo", BAD "name_offset_past_strtab.elf"}, 0, golden("malformed_name_past_strtab.txt")},
    {"malformed_strtab_without_nul", {"-vvv", "-eo", BAD "strtab_without_final_nul.elf"}, 0,
     golden("malformed_strtab_without_nul.txt")},
    {"malformed_headers_cut", {"-vv", "-eo", BAD "section_headers_cut_at_3.elf", "-es", ".rodata", "r.bin"}, 0,
     golden("malformed_headers_cut.txt"), {{"r.bin", absent()}}},
    {"malformed_huge_section", {"-eo", BAD "section_size_0xfffffff0.elf", "-es", ".data", "d.bin", "-es", ".text", "t.bin"}, 0,
     golden("malformed_huge_section.txt"), {{"d.bin", absent()}, {"t.bin", golden("malformed_text.bin")}}},
    {"huge_padding_multiple", {"-eo", BLINK, "-br", "1073741824", "-bo", "a.bin", "-bs", ".data"}, 0,
     "error: can't malloc memory for ELF section 2 binary data\nerror: no data for binimage segment #0\n",
     {{"a.bin", golden("empty_image_blink_entry.bin")}}},
    {"malformed_huge_strtab", {"-eo", BAD "strtab_size_0xfffffff0.elf"}, 0, golden("malformed_huge_strtab.txt")},
    {"malformed_elf64", {"-vv", "-eo", BAD "elf64_object.elf"}, 0, golden("malformed_elf64.txt")},
    {"malformed_big_endian", {"-vv", "-eo", BAD "big_endian_object.elf"}, 0, golden("malformed_big_endian.txt")},
    {"duplicate_names_first_wins", {"-eo", BAD "duplicate_section_names.elf", "-es", ".text", "t.bin"}, 0, "",
     {{"t.bin", golden("duplicate_first_text.bin")}}},
};
INSTANTIATE_TEST_SUITE_P(Elf, Cli, testing::ValuesIn(elf_cases), program_case_name);

// Builds a command line that adds the same section count times: four arguments to open object and
// image, then two for each section, so 255 sections make 514 arguments. There is no -bc, which
// leaves finishing the image to the end of the run.
std::vector<std::string> many_sections(int count) {
  std::vector<std::string> args = {"-eo", BLINK, "-bo", "many.bin"};
  // args.end() is taken afresh in each round, because an insertion may move the vector's storage
  // and make an earlier iterator invalid.
  for (int i = 0; i < count; ++i) args.insert(args.end(), {"-bs", ".data"});
  return args;
}

// Both segment rows expect the same golden file: the 256th section is refused, and the image is
// finished with the 255 it already has. The message says #255 because segments are counted from 0.
// In boot_and_application_in_one_file, -bp finishes the first image, fills the file up to 4096 and
// lets a second image begin there; -ec must come before the second -eo, while the output file
// stays open across the change of object.
const program_case image_cases[] = {
    {"255_segments", many_sections(255), 0, "", {{"many.bin", golden("255_segments.bin")}}},
    {"256th_segment_fails_the_command", many_sections(256), 2,
     "error: can't add segment #255 to binimage: an image holds at most 255 segments\n",
     {{"many.bin", golden("255_segments.bin")}}},
    {"application_image", {"-v", "-eo", BLINK, "-bo", "app.bin", "-bs", ".text", "-bs", ".data", "-bs", ".rodata", "-bc"},
     0, golden("application_image.txt"), {{"app.bin", golden("blink_app.bin")}}},
    {"boot_and_application_in_one_file",
     {"-v", "-eo", BOOT, "-bo", "flash.bin", "-bm", "dio", "-bz", "4M", "-bs", ".text", "-bs", ".data", "-bp", "4096",
      "-ec", "-eo", BLINK, "-bs", ".irom0.text", "-bs", ".text", "-bs", ".data", "-bs", ".rodata", "-bc"},
     0, golden("boot_and_application.txt"), {{"flash.bin", golden("boot_and_blink_flash.bin")}}},
    {"section_multiple_4096", {"-v", "-eo", BLINK, "-br", "4096", "-bo", "big.bin", "-bs", ".rodata", "-br", "0", "-bs",
                               ".data"},
     0, golden("section_multiple_4096.txt"), {{"big.bin", golden("rodata_4096_data_6.bin")}}},
    {"missing_section_fails", {"-eo", BLINK, "-bo", "app.bin", "-bs", ".txet", "-bs", ".text"}, 2,
     "error: section .txet not found in " BLINK "\n", {{"app.bin", golden("empty_image_blink_entry.bin")}}},
    {"section_before_any_object", {"-bo", "app.bin", "-bs", ".text"}, 2, "error: no ELF file is open\n",
     {{"app.bin", empty_image(0, 0, 0)}}},
    {"missing_section_shows_when_quiet", {"-q", "-eo", BLINK, "-bs", ".txet"}, 2,
     "error: section .txet not found in " BLINK "\n"},
    {"empty_section_adds_nothing", {"-eo", BAD "empty_section.elf", "-bo", "e.bin", "-bs", ".empty"}, 0,
     "error: no data for binimage segment #0\n", {{"e.bin", golden("empty_section_image.bin")}}},
    {"segments_before_open_are_discarded", {"-v", "-eo", BLINK, "-bs", ".data", "-bo", "app.bin", "-bc"}, 0,
     golden("segments_before_open.txt"), {{"app.bin", golden("empty_image_blink_entry.bin")}}},
    {"image_to_full_disk", {"-eo", BLINK, "-bo", "/dev/full", "-bs", ".text", "-bc"}, 2, golden("image_to_full_disk.txt")},
    {"dump_to_full_disk", {"-eo", BLINK, "-es", ".text", "/dev/full"}, 2, golden("dump_to_full_disk.txt")},
    {"pad_below_image_length", {"-eo", BLINK, "-bo", "app.bin", "-bs", ".text", "-bp", "16"}, 2,
     "error: binimage_write_padto: address is less than size written\n"},
};
// Order matters in several rows above. A -br applies to the sections added after it, so .rodata is
// padded to 4096 and .data, after "-br 0", is not. Sections added before -bo are not in the image,
// and a failing -bs stops the run, so the .text after the misspelt .txet is not added either. The
// /dev/full rows open a device whose writes fail for lack of space, which tests the error on
// writing apart from the one on opening.
INSTANTIATE_TEST_SUITE_P(Image, Cli, testing::ValuesIn(image_cases), program_case_name);

// -bt: the ESP32 family's app images (their layout and refusals in tests/image/app_image_test.cpp).
#define C3 "fx/esp32c3/app.elf"
// Expands to twelve separate arguments inside a row's braces, which a variable could not do. It
// has no comma at the end, so the row writes the one that follows.
#define C3_SECTIONS "-bs", ".flash.rodata", "-bs", ".flash.text", "-bs", ".iram0.vectors", "-bs", ".iram0.text", \
                    "-bs", ".dram0.data", "-bs", ".rtc.data"

// Choosing a chip also changes the defaults: the ESP32-C2 trace starts from 30, 1M and dio, not
// from 40, 512K and qio. The frequency is checked against the chip in whichever order the two
// come: "-bf 80" after "-bt esp32c2" fails at -bf, and "-bf 80" before "-bt esp32h2" fails at -bt.
// The chip can't change while an image is open; that image is then finished in the format it was
// opened with.
const program_case app_image_cases[] = {
    {"esp32c3_app", {"-v", "-bt", "esp32c3", "-bz", "4M", "-eo", C3, "-bo", "app.bin", C3_SECTIONS, "-bc"}, 0,
     golden("esp32c3_app.txt"), {{"app.bin", golden("esp32c3_app.bin")}}},
    {"esp32c3_finished_at_end_of_run", {"-bt", "esp32c3", "-eo", C3, "-bo", "app.bin", "-bs", ".iram0.text"}, 0, "",
     {{"app.bin", golden("esp32c3_iram_only.bin")}}},
    {"esp8266_is_the_default", {"-bt", "esp8266", "-bo", "out.bin", "-bc"}, 0, "", {{"out.bin", empty_image(0, 0, 0)}}},
    {"esp32c2_settings", {"-v", "-bt", "esp32c2", "-bf", "60", "-bz", "2M", "-bm", "qio", "-bf", "80"}, 2,
     "quarvel v0.4.13\nsetting image format from ESP8266 to ESP32-C2\nsetting flash frequency from 30 to 60\n"
     "setting flash size from 1M to 2M\nsetting flash mode from dio to qio\n"
     "error: invalid flash frequency value: 80\n"},
    {"unknown_chip", {"-bt", "esp32c5"}, 2,
     "error: invalid chip value: esp32c5 (one of esp8266|esp32|esp32s2|esp32s3|esp32c3|esp32c2|esp32c6|esp32h2)\n"},
    {"chip_while_open", {"-bo", "a.bin", "-bt", "esp32"}, 2,
     "error: can't make ESP32 images while binimage file \"a.bin\" is open: -bt comes before -bo\n",
     {{"a.bin", empty_image(0, 0, 0)}}},
    {"frequency_the_chip_lacks", {"-bf", "80", "-bt", "esp32h2"}, 2,
     "error: flash frequency 80 MHz has no code in the ESP32-H2 image header (32, 21.3, 16 or 64)\n"},
    {"missing_section_leaves_no_file", {"-bt", "esp32c3", "-eo", C3, "-bo", "app.bin", "-bs", ".flash.rodata", "-bs",
                                        ".flash.txet"},
     2, "error: section .flash.txet not found in " C3 "\n", {{"app.bin", absent()}}},
    {"later_failure_leaves_no_file", {"-bt", "esp32c3", "-eo", C3, "-bo", "app.bin", "-bs", ".flash.rodata", "-bm", "fast"},
     2, "error: invalid flash mode value: fast\n", {{"app.bin", absent()}}},
};
// Unlike an ESP8266 image, the ESP32-C3 image in the last two rows leaves no file behind when a
// later option fails, even one that has nothing to do with its sections. A run that succeeds
// without -bc still writes it.
INSTANTIATE_TEST_SUITE_P(AppImage, Cli, testing::ValuesIn(app_image_cases), program_case_name);

// The rows that use it expect the error about the bad value and nothing else, so a port opened too
// early would show up as a difference in the text.
#define NO_PORT "/nonexistent/tty"  // a port that shows "cannot access" if anything touches it

// Slips that used to pass unnoticed: each is refused when its option is read, before any port
// is touched, or reported where it used to be silent.
const program_case safety_cases[] = {
    {"long_help", {"--help"}, 0, golden("usage.txt")},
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
    // The flasher's path reads its values as the ROM's does.
    {"erase_size_typo_with_flasher", {"-cp", NO_PORT, "-cs", "0", "-ca", "0x10000", "-cz", "0x1G000"}, 2,
     "error: invalid erase size: 0x1G000\n"},
    {"flasher_rate_word", {"-cp", NO_PORT, "-cs", "fast"}, 2, "error: invalid baud rate: fast\n"},
    {"flasher_rate_with_suffix", {"-cp", NO_PORT, "-cs", "921600x"}, 2, "error: invalid baud rate: 921600x\n"},
    {"flasher_rate_negative", {"-cp", NO_PORT, "-cs", "-1"}, 2, "error: invalid baud rate: -1\n"},
    {"read_size_and_file_swapped", {"-cp", NO_PORT, "-cg", "backup.bin", "400000"}, 2,
     "error: invalid read size: backup.bin\n", {{"400000", absent()}, {"400000.part", absent()}}},
    {"read_size_with_suffix", {"-cp", NO_PORT, "-cg", "1G", "backup.bin"}, 2, "error: invalid read size: 1G\n",
     {{"backup.bin.part", absent()}}},
    {"read_size_empty", {"-cp", NO_PORT, "-cg", "", "backup.bin"}, 2, "error: invalid read size: \n"},
    {"read_size_zero", {"-cp", NO_PORT, "-cg", "0", "backup.bin"}, 2, "error: invalid read size: 0\n"},
    // The file -cg fills is opened before the chip is: a path that cannot be written fails at once.
    {"read_into_missing_directory", {"-cp", NO_PORT, "-cg", "0x1000", "no/dir/backup.bin"}, 2,
     "error: cannot create no/dir/backup.bin.part: No such file or directory\n"},
    {"read_into_a_directory", {"-cp", NO_PORT, "-cg", "0x1000", "."}, 2, "error: cannot write .: Is a directory\n"},
    {"pad_with_suffix", {"-bo", "i.bin", "-bp", "4k"}, 2, "error: invalid padding size: 4k\n",
     {{"i.bin", empty_image(0, 0, 0)}}},
    {"pad_hexadecimal", {"-bo", "i.bin", "-bp", "0x1000"}, 2, "error: invalid padding size: 0x1000\n"},
    {"multiple_with_suffix", {"-eo", BLINK, "-br", "4k", "-bo", "i.bin"}, 2,
     "error: invalid section size multiple: 4k\n", {{"i.bin", absent()}}},
    {"multiple_empty", {"-br", ""}, 2, "error: invalid section size multiple: \n"},
    // .bss occupies no bytes of the file: zeros, not the file bytes at its recorded offset.
    {"nobits_section_reads_as_zeros", {"-eo", BLINK, "-es", ".bss", "bss.bin", "-bo", "b.bin", "-bs", ".bss"}, 0, "",
     {{"bss.bin", std::string(4, '\0')}, {"b.bin", image_bytes(0x40100020, {{0x3FFE8018, std::string(4, '\0')}})}}},
    // At the end of the run the ELF object is closed before the image still open is finished.
    {"end_of_run_order", {"-vv", "-eo", BLINK, "-bo", "b.bin", "-bs", ".bss"}, 0, golden("end_of_run_order.txt")},
};
// Values are read whole: "115200x", "4k" and "1G" are refused rather than cut at the letter. A
// value may start with a dash and is still taken as the value, so "-cb -9600" is a bad rate and
// not an unknown option. In read_size_and_file_swapped, -cg takes the size first, so backup.bin is
// the bad size and 400000 would be the output; neither that file nor its .part may appear. Zero is
// refused for -cb and -cg, but -cs accepts it.
INSTANTIATE_TEST_SUITE_P(Safety, Cli, testing::ValuesIn(safety_cases), program_case_name);

}  // namespace
