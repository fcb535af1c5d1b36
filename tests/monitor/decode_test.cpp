// The pure parts of the monitor: line tables and symbols of the example application built in
// every DWARF version, compared byte address by byte address with what the cross binutils say
// (tests/fixtures/monitor/*.answers); the scanner over both dump forms and over damaged ones;
// and the explanation lines of the fixtures' dumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "log/log.h"
#include "monitor/crash_dump.h"
#include "monitor/dwarf_line.h"
#include "monitor/exception_cause.h"
#include "monitor/explain.h"
#include "tests/support/files.h"

namespace {

struct answer {
  uint32_t address;
  std::string symbol;  // "name+0x6" or "??"
  std::string where;   // "blink.c:15" or "??:0"
};

std::vector<answer> read_answers(const std::string& name) {
  std::vector<answer> answers;
  std::istringstream text(read_file(fixture_path("monitor/" + name)));
  std::string line;
  while (std::getline(text, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string address;
    answer a;
    fields >> address >> a.symbol >> a.where;
    // addr2line names the file but no line ("blink.c:?") for the first byte past a section,
    // where the sequence's end entry stands: no row covers it, so no line is right.
    if (a.where.size() >= 2 && a.where.compare(a.where.size() - 2, 2, ":?") == 0) a.where = "??:0";
    a.address = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    answers.push_back(a);
  }
  return answers;
}

// Copies a section of the open object into a string; a missing or unreadable section gives an
// empty one. Index 0 can mean not found because ELF reserves section 0 as the null section.
std::string section_bytes(const char* name) {
  const uint16_t index = elf_find_section(name);
  if (index == 0) return "";
  byte_buffer data = elf_read_section(index, 0);
  return data ? std::string(reinterpret_cast<const char*>(data.get()), elf_section_size(index)) : "";
}

// The debug sections of the open object, kept as strings.
struct debug_copy {
  // These initialisers read from whatever object is open when a debug_copy is constructed, so the
  // object must be opened first. Copying a debug_copy copies the strings and reads nothing again,
  // which gives the tests below a fresh table for each round.
  std::string line = section_bytes(".debug_line");
  std::string line_str = section_bytes(".debug_line_str");
  std::string str = section_bytes(".debug_str");

  dwarf_sections view(size_t line_size) const {
    // data() of an empty string is not null, so an absent section is turned into a null pointer
    // here.
    auto bytes = [](const std::string& s) { return s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data()); };
    return {bytes(line), line_size, bytes(line_str), line_str.size(), bytes(str), str.size()};
  }
};

std::string where_text(const dwarf_location& location) {
  if (!location.found || location.file == nullptr) return "??:0";
  char path[256];
  dwarf_location_path(location, path, sizeof path);
  return std::string(path) + ":" + std::to_string(location.line);
}

// Gives the name and the offset from the symbol's start, in hex without padding: in the DWARF 5
// object led_setup starts at 0x4020101c, so 0x40201022 becomes led_setup+0x6.
std::string symbol_text(uint32_t address) {
  elf_symbol symbol{};
  if (!elf_find_symbol(address, &symbol)) return "??";
  char text[160];
  std::snprintf(text, sizeof text, "%s+0x%x", symbol.name, static_cast<unsigned>(address - symbol.address));
  return text;
}

class DebugObject : public testing::TestWithParam<int> {
 protected:
  // The open object is state shared by the whole program, so it is reset before opening and again
  // in TearDown; otherwise one version's object could still be open in the next test.
  void SetUp() override {
    elf_reset_state();
    log_set_verbosity(0);
    name_ = "blink-dwarf" + std::to_string(GetParam());
    ASSERT_EQ(elf_open_object(fixture_path("monitor/" + name_ + ".elf").c_str()), 1);
    answers_ = read_answers(name_ + ".answers");
    // Without this bound an empty or truncated answers file would let the loops over it pass while
    // checking little or nothing.
    ASSERT_GT(answers_.size(), 200u);
    for (const answer& a : answers_) addresses_.push_back(a.address);
  }
  void TearDown() override { elf_reset_state(); }

  std::string name_;
  std::vector<answer> answers_;
  std::vector<uint32_t> addresses_;
};

// Every byte of the code, one lookup for all of them as a dump's explanation does it.
TEST_P(DebugObject, EveryCodeAddressGivesWhatTheBinutilsGive) {
  const debug_copy debug;
  ASSERT_FALSE(debug.line.empty());
  std::vector<dwarf_location> found(addresses_.size());
  EXPECT_EQ(dwarf_find_lines(debug.view(debug.line.size()), addresses_.data(), addresses_.size(), found.data()), 0u);
  for (size_t i = 0; i < answers_.size(); ++i) {
    char address[16];
    std::snprintf(address, sizeof address, "0x%08x", static_cast<unsigned>(answers_[i].address));
    EXPECT_EQ(where_text(found[i]), answers_[i].where) << name_ << " " << address;
    EXPECT_EQ(symbol_text(answers_[i].address), answers_[i].symbol) << name_ << " " << address;
  }
}

// A line table cut at any length reads what lies before the cut and nothing wrong: every address
// it places is placed where the whole table places it.
TEST_P(DebugObject, ATableCutShortNeverPlacesAnAddressWrongly) {
  const debug_copy debug;
  std::vector<dwarf_location> whole(addresses_.size());
  dwarf_find_lines(debug.view(debug.line.size()), addresses_.data(), addresses_.size(), whole.data());
  std::vector<dwarf_location> cut(addresses_.size());
  for (size_t length = 0; length < debug.line.size(); ++length) {
    // A copy of exactly that length, so that a read past it is a read past the allocation.
    const std::string shortened = debug.line.substr(0, length);
    debug_copy copy = debug;
    copy.line = shortened;
    dwarf_sections view = copy.view(length);
    if (length == 0) view.line = nullptr;
    EXPECT_LE(dwarf_find_lines(view, addresses_.data(), addresses_.size(), cut.data()), 1u);
    for (size_t i = 0; i < addresses_.size(); ++i) {
      // A cut may lose an address, which is allowed; only a found one is compared.
      if (!cut[i].found) continue;
      ASSERT_EQ(where_text(cut[i]), where_text(whole[i])) << "cut at " << length;
    }
  }
}

// Damage to any one byte of the table is survived (the sanitizer build checks every read).
TEST_P(DebugObject, AnyDamagedByteIsSurvived) {
  const debug_copy debug;
  std::vector<dwarf_location> found(addresses_.size());
  for (size_t at = 0; at < debug.line.size(); ++at) {
    // Line tables hold many LEB128 numbers, where the top bit of a byte means that more bytes
    // follow. 0xFF and 0x80 set it, so a number can run on into the next field; 0x00 clears it, so
    // one can end early.
    for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}}) {
      debug_copy copy = debug;
      copy.line[at] = static_cast<char>(value);
      // The results are not checked: a changed byte may move an address or lose it, so the test
      // fails only when the lookup itself does.
      dwarf_find_lines(copy.view(copy.line.size()), addresses_.data(), addresses_.size(), found.data());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dwarf, DebugObject, testing::Values(2, 3, 4, 5),
                         [](const testing::TestParamInfo<int>& p) { return "version" + std::to_string(p.param); });

// ---------------------------------------------------------------------------------------------
// The scanner.

// The dumps that text holds, fed in pieces of the given size; each dump summarised as
// "cause epc1 excvaddr stack-words cut" (cause -1 when none, registers as hex or "-").
std::vector<std::string> scan(const std::string& text, size_t piece) {
  // static keeps the scanner's state between calls, so the assignment after it is what gives each
  // call a scanner with nothing left over from the last text.
  static dump_scanner scanner;
  scanner = dump_scanner{};
  std::vector<std::string> dumps;
  auto summary = [](const crash_dump& d) {
    char line[200];
    // Registers print in decimal, 0x40201022 as 1075843106. The to_string temporaries live until
    // the end of this full expression, so their c_str() pointers are still valid when snprintf
    // reads them.
    std::snprintf(line, sizeof line, "%s %d %s %s %u%s", d.form == dump_form::sdk ? "sdk" : "arduino",
                  d.has_cause ? static_cast<int>(d.cause) : -1,
                  d.has_register[EPC1] ? std::to_string(d.registers[EPC1]).c_str() : "-",
                  d.has_register[EXCVADDR] ? std::to_string(d.registers[EXCVADDR]).c_str() : "-",
                  static_cast<unsigned>(d.stack_count), d.cut_short ? " cut" : "");
    return std::string(line);
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t consumed = 0;
  for (size_t offset = 0; offset < text.size(); offset += piece) {
    const size_t n = std::min(piece, text.size() - offset);
    size_t done = 0;
    // The loop allows for a feed that stops inside the piece with a dump ready: the bytes after it
    // can hold the next dump, so feeding goes on from where it stopped.
    while (done < n) {
      bool ready = false;
      const size_t used = dump_scanner_feed(scanner, bytes + offset + done, n - done, &ready);
      done += used;
      consumed += used;
      if (ready) dumps.push_back(summary(scanner.dump));
      // A ready dump with no byte taken still counts as progress. With neither a dump nor a byte
      // the loop would never end, so the piece is given up and the count below fails.
      if (!ready && used == 0) break;
    }
  }
  // Each byte must be taken exactly once, also in text without a dump. After that
  // dump_scanner_finish hands out what is still open at the end of input, one dump per call until
  // it returns false.
  EXPECT_EQ(consumed, text.size());
  while (dump_scanner_finish(scanner)) dumps.push_back(summary(scanner.dump));
  return dumps;
}

struct scan_case {
  const char* name;
  std::string text;
  std::vector<std::string> dumps;
};

// Has no line end, so a case can put it on the header's line or on its own. It must stay defined
// above SCAN_CASES, which is built from it: these objects are initialised in the order they stand.
const std::string EPC = "epc1=0x40201022, epc2=0x00000000, epc3=0x00000000, excvaddr=0x00000000, depc=0x00000000";
// Holds 4 + 2 = 6 stack words, the 6 in the expected summaries; the ctx and sp lines and the
// address before each colon do not count. The end marker is left out so that a case can cut the
// block off.
const std::string STACK_LINES = ">>>stack>>>\r\n\r\nctx: cont\r\nsp: 3ffffdb0 end: 3fffffc0 offset: 01a0\r\n"
                                "3ffffdb0:  40100062 3ffe8000 00000000 4020104f\r\n"
                                "3ffffdc0:  40002ecc 3fffdad0\r\n";

// 0x40201022 = 1075843106, 0x40201010 = 1075843088.
const scan_case SCAN_CASES[] = {
    {"sdk_two_lines", "\r\nFatal exception 28(LoadProhibitedCause):\r\n" + EPC + "\r\nafter\r\n", {"sdk 28 1075843106 0 0"}},
    {"sdk_one_line", "Fatal exception 29(StoreProhibitedCause): " + EPC + "\r\n", {"sdk 29 1075843106 0 0"}},
    {"arduino", "Exception (3):\r\nepc1=0x40201022 epc2=0x0 epc3=0x0 excvaddr=0x40201010 depc=0x0\r\n\r\n" + STACK_LINES +
                    "<<<stack<<<\r\n",
     {"arduino 3 1075843106 1075843088 6"}},
    {"stack_block_alone", "Soft WDT reset\r\n\r\n" + STACK_LINES + "<<<stack<<<\r\n", {"arduino -1 - - 6"}},
    {"arduino_without_stack", "Exception (0):\r\n" + EPC + "\r\n\r\nready\r\n", {"arduino 0 1075843106 0 0"}},
    {"two_dumps_back_to_back", "Fatal exception 28(x):\r\nFatal exception 9(y):\r\n" + EPC + "\r\n",
     {"sdk 28 - - 0 cut", "sdk 9 1075843106 0 0"}},
    {"stack_cut_by_end_of_output", "Exception (28):\r\n" + EPC + "\r\n\r\n" + STACK_LINES, {"arduino 28 1075843106 0 6 cut"}},
    {"stack_cut_by_other_text", "Exception (28):\r\n" + EPC + "\r\n" + STACK_LINES + "boot\r\nload\r\ntail\r\nmore\r\n",
     {"arduino 28 1075843106 0 6 cut"}},
    {"header_only_at_the_end", "Fatal exception 28(LoadProhibitedCause):", {"sdk 28 - - 0 cut"}},
    {"garbled_numbers", "Fatal exception zz(:\r\nepc1=0xZZ, excvaddr=0x123456789, depc=0x1\r\n", {"sdk -1 - - 0"}},
    {"cause_out_of_range", "Exception (4000):\r\n" + EPC + "\r\n\r\nx\r\n", {"arduino -1 1075843106 0 0"}},
    {"no_dump", "rst cause:2, boot mode:(3,6)\r\nepc1=0x40201022 alone is no dump\r\n", {}},
    {"binary_noise", std::string("\x00\xff\xc0\r\n\x1b[0m>>>\n<<<", 14), {}},
};

class Scanner : public testing::TestWithParam<scan_case> {};

TEST_P(Scanner, FindsTheDumpsWhateverPiecesTheBytesArriveIn) {
  const scan_case& c = GetParam();
  // Pieces of 1 break every marker and number at each possible point, 7 breaks the text at
  // shifting places, and 4096 holds any of these texts whole.
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    EXPECT_EQ(scan(c.text, piece), c.dumps) << "in pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Scanner, testing::ValuesIn(SCAN_CASES),
                         [](const testing::TestParamInfo<scan_case>& p) { return p.param.name; });

TEST(Scanner, AnOverlongStackBlockKeepsItsFirstWordsAndCountsTheRest) {
  std::string text = "Exception (28):\r\n" + EPC + "\r\n>>>stack>>>\r\n";
  // 300 lines of 4 words make 1200 words; the checks below need that to be more than
  // DUMP_STACK_WORDS.
  for (int i = 0; i < 300; ++i) text += "3ffffdb0:  40100062 3ffe8000 00000000 4020104f\r\n";
  text += "<<<stack<<<\r\n";
  static dump_scanner scanner;
  scanner = dump_scanner{};
  bool ready = false;
  const size_t used = dump_scanner_feed(scanner, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &ready);
  EXPECT_TRUE(ready);
  EXPECT_EQ(used, text.size());
  EXPECT_EQ(scanner.dump.stack_count, DUMP_STACK_WORDS);
  EXPECT_EQ(scanner.dump.stack_dropped, 1200 - DUMP_STACK_WORDS);
}

TEST(ExceptionCause, NamesTheCausesAndLeavesTheReservedOnesUnnamed) {
  EXPECT_STREQ(exception_cause_of(0).name, "IllegalInstructionCause");
  EXPECT_STREQ(exception_cause_of(28).name, "LoadProhibitedCause");
  EXPECT_STREQ(exception_cause_of(29).name, "StoreProhibitedCause");
  for (const uint32_t reserved : {7u, 10u, 11u, 19u, 21u, 22u, 23u, 27u, 30u, 0xFFFFFFFFu}) {
    EXPECT_EQ(exception_cause_of(reserved).name, nullptr) << reserved;
  }
  EXPECT_TRUE(exception_cause_sets_excvaddr(28));
  EXPECT_FALSE(exception_cause_sets_excvaddr(0));
}

// ---------------------------------------------------------------------------------------------
// Explanations.

void collect(void* context, const char* line) { static_cast<std::string*>(context)->append(line).append("\n"); }

// Feeds the text in one go and explains each dump as soon as it is ready; dumps still open at the
// end are explained after dump_scanner_finish. All lines land in one string in the order they were
// made, without the prefix the monitor puts before them.
std::string explain_text(const std::string& dump_text) {
  static dump_scanner scanner;
  scanner = dump_scanner{};
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(dump_text.data());
  for (size_t offset = 0; offset < dump_text.size();) {
    bool ready = false;
    offset += dump_scanner_feed(scanner, bytes + offset, dump_text.size() - offset, &ready);
    if (ready) explain_dump(scanner.dump, collect, &out);
  }
  while (dump_scanner_finish(scanner)) explain_dump(scanner.dump, collect, &out);
  return out;
}

class Explain : public testing::Test {
 protected:
  // Both the open object and the explainer keep state between calls, so each test starts and ends
  // with both cleared. The test without an ELF file depends on it.
  void SetUp() override {
    elf_reset_state();
    explain_reset();
    log_set_verbosity(0);
  }
  void TearDown() override {
    elf_reset_state();
    explain_reset();
  }
};

// The symbol and line of each explained address are those of the binutils' answers.
TEST_F(Explain, TheFixturesDumpsAgreeWithTheBinutils) {
  ASSERT_EQ(elf_open_object(fixture_path("monitor/blink-dwarf5.elf").c_str()), 1);
  EXPECT_EQ(explain_text(read_file(fixture_path("monitor/sdk_dump.txt"))),
            "exception 28 LoadProhibitedCause: a load from an address where nothing may be read (a null or wild "
            "pointer read)\n"
            "epc1=0x40201022: led_setup+0x6 at blink.c:15\n");
  // The offsets give the symbol starts: 0x40100045 - 0x1d and 0x40100062 - 0x3a are both
  // 0x40100028, the start of call_user_start. led_setup starts at 0x4020101c, so the excvaddr
  // value 0x40201010 lies before it.
  EXPECT_EQ(explain_text(read_file(fixture_path("monitor/arduino_dump.txt"))),
            "exception 3 LoadStoreErrorCause: a load or store failed; on this chip usually a byte or 16-bit access to "
            "instruction RAM or to flash-mapped memory, which take only aligned 32-bit words\n"
            "epc1=0x40100045: call_user_start+0x1d at blink.c:24\n"
            "excvaddr=0x40201010: code, in the firmware's code, with no symbol or line information\n"
            "stack 0x40100062: call_user_start+0x3a at blink.c:30\n"
            "stack 0x4020104f: delay_ms+0x7 at blink.c:20\n"
            "stack 0x40201030: led_setup+0x14 at blink.c:16\n"
            "stack 0x40201056: delay_ms+0xe at blink.c:21\n"
            "stack 0x4010007d: call_user_start+0x55 at blink.c:28\n");
}

// Every word of the stack block is looked at, the first and the last too (in the fixture the
// last is data): a code address at either end gives its line.
TEST_F(Explain, TheStacksFirstAndLastWordsAreLookedUp) {
  ASSERT_EQ(elf_open_object(fixture_path("monitor/blink-dwarf5.elf").c_str()), 1);
  // The block has no exception header, so the output starts with the stack lines. The six words
  // between the two code addresses are zero or data addresses and give no line.
  EXPECT_EQ(explain_text(">>>stack>>>\r\n"
                         "sp: 3ffffdb0 end: 3fffffc0 offset: 0190\r\n"
                         "3ffffdb0:  40100062 3ffe8000 00000000 3ffe8018\r\n"
                         "3ffffdc0:  3ffe8000 3fffdad0 00000000 40201030\r\n"
                         "<<<stack<<<\r\n"),
            "stack 0x40100062: call_user_start+0x3a at blink.c:30\n"
            "stack 0x40201030: led_setup+0x14 at blink.c:16\n");
}

TEST_F(Explain, WithoutAnElfFileOneLineSaysWhatWouldExplainIt) {
  // Nothing is opened here, so this one line replaces the register lines; it still names the
  // cause, which needs no ELF file.
  EXPECT_EQ(explain_text(read_file(fixture_path("monitor/sdk_dump.txt"))),
            "the firmware's ELF file (-eo FILE before -cm, or -cm RATE FILE) would explain this dump of exception 28 "
            "(LoadProhibitedCause)\n");
}

TEST_F(Explain, AddressesOutsideTheFirmwareAreSaidToBe) {
  ASSERT_EQ(elf_open_object(fixture_path("monitor/blink-dwarf5.elf").c_str()), 1);
  // Three dumps in one text: the first two end with their register line, the third is a header
  // only. It is still open when the text ends, so dump_scanner_finish hands it out and its
  // explanation closes with the line about the early stop.
  EXPECT_EQ(explain_text("Fatal exception 0(IllegalInstructionCause):\r\n"
                         "epc1=0x40002ecc, epc2=0x0, epc3=0x0, excvaddr=0x0, depc=0x0\r\n"
                         "Fatal exception 20(InstFetchProhibitedCause):\r\n"
                         "epc1=0x00000000, epc2=0x0, epc3=0x0, excvaddr=0x0, depc=0x0\r\n"
                         "Fatal exception 7(x):\r\n"),
            "exception 0 IllegalInstructionCause: the processor met an instruction it does not know (code "
            "overwritten, or a jump into data)\n"
            "epc1=0x40002ecc: in the chip's ROM, called from the firmware\n"
            "exception 20 InstFetchProhibitedCause: an instruction fetch from an address where code cannot run (a "
            "call through a null or stale function pointer)\n"
            "epc1=0x00000000: not in the code of " + fixture_path("monitor/blink-dwarf5.elf") + "\n"
            "exception 7: a cause the Xtensa architecture reserves; this chip does not raise it\n"
            "the dump stopped before its end: explained as far as it came\n");
}

// An object without debug information still gives symbols; one without a symbol table, neither.
TEST_F(Explain, AnObjectWithoutDebugInformationGivesSymbolsAlone) {
  ASSERT_EQ(elf_open_object(fixture_path("firmware/blink.elf").c_str()), 1);
  const std::string text = explain_text(read_file(fixture_path("monitor/sdk_dump.txt")));
  // The offset is left open, so this checks only that the address falls within led_setup.
  EXPECT_NE(text.find("epc1=0x40201022: led_setup+0x"), std::string::npos) << text;
  EXPECT_NE(text.find("(no line information)"), std::string::npos) << text;
}

}  // namespace
