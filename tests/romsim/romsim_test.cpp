// The simulated ROM bootloader seen from the host's side of its terminal: start-up, SYNC,
// framing, the flash chip with the ROM's erase quirk, data block checks, RAM downloads, the
// finish commands and the request log.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "tests/romsim/romsim_fixture.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace {

TEST(RomsimCommandLine, HelpAndBadOptions) {
  const program_result help = run_program(QUARVEL_ROMSIM, {"--help"}, "", 10);
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at index 0, so this checks how the text
  // begins and leaves the list of options after it free to change.
  EXPECT_EQ(help.out.rfind("usage: quarvel-romsim [options]\n", 0), 0u) << help.out;
  // Each entry is a command line that must end with status 2 and leave r.out empty: an unknown
  // option, a missing value, values outside what the option takes, and numbers with letters behind
  // them, such as "12abc".
  const std::vector<std::vector<std::string>> bad_options = {
      {"--bogus"},
      {"--flash-size", "5000"},
      {"--flash-size", "32M"},
      {"--flash-size"},
      {"--flash-init", "zeros"},
      {"--drop-response", "NOPE"},
      {"--drop-response", "SYNC:0"},
      {"--refuse-block", "-1"},
      {"--ok-value", "12abc"},
      {"--erase-ms-per-sector", "010x"},
  };
  for (const auto& bad : bad_options) {
    // Some entries hold the option alone, so bad[1] may be read only after the size check.
    SCOPED_TRACE(bad[0] + (bad.size() > 1 ? " " + bad[1] : ""));
    const program_result r = run_program(QUARVEL_ROMSIM, bad, "", 10);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(RomsimTest, PathOnStdoutInPathFileAndSymlink) {
  start({"--path-file", sim.file("pty.path"), "--symlink", sim.file("port")});
  EXPECT_EQ(sim.pty().rfind("/dev/pts/", 0), 0u) << sim.pty();
  EXPECT_EQ(read_file(sim.file("pty.path")), sim.pty() + "\n");
  char target[256] = {};
  // readlink() writes no terminating zero. The buffer starts zeroed and its last byte is held
  // back, so the string built from it below always ends.
  ASSERT_GT(readlink(sim.file("port").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), sim.pty());
  EXPECT_TRUE(isatty(client.fd()));

  // The port works through the link too.
  client.close();
  ASSERT_TRUE(client.open(sim.file("port")));
  sync();

  // The simulator has to exit before the checks that follow: they look for the removed link and
  // for the "stop" event as the last one in the log.
  EXPECT_EQ(sim.stop(), 0);
  struct stat info {};
  // lstat() looks at the link itself. stat() would follow it to a terminal that is gone and fail
  // even if the link were still there.
  EXPECT_NE(lstat(sim.file("port").c_str(), &info), 0) << "the link outlives the simulator";
  const std::vector<romsim_event> events = sim.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().event, "start");
  EXPECT_EQ(events.front().text("pty"), sim.pty());
  EXPECT_EQ(events.back().event, "stop");
  EXPECT_EQ(events.back().number("flash_saved"), 1u);
}

TEST_F(RomsimTest, SyncGetsEightAnswers) {
  start();
  ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
  // Collecting until the line is quiet, instead of reading eight times, lets a ninth answer show
  // as well.
  const std::vector<answer> answers = client.receive_all();
  ASSERT_EQ(answers.size(), 8u);
  for (const answer& a : answers) expect_ok(a, cmd::SYNC, SYNC_VALUE);

  const std::vector<romsim_request> requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].name, "SYNC");
  EXPECT_EQ(requests[0].length, 36u);
  // XOR over the payload, seeded with 0xEF, gives this value: the two 0x07 cancel, 0x12 ^ 0x20 =
  // 0x32, the thirty-two 0x55 cancel, and 0x32 ^ 0xEF = 0xDD.
  EXPECT_EQ(requests[0].checksum, 0xDDu);
  // The 36 bytes are logged as nine little-endian words, so the first four, 07 07 12 20, read as
  // 0x20120707, the same number the answers carry in their value field.
  ASSERT_EQ(requests[0].words.size(), 9u);
  EXPECT_EQ(requests[0].words[0], SYNC_VALUE);
  EXPECT_EQ(requests[0].words[8], 0x55555555u);
  EXPECT_EQ(requests[0].outcome, "ok");
  EXPECT_TRUE(sim.log().bad_lines.empty());
}

TEST_F(RomsimTest, BadSyncRequestsAreRefused) {
  start();
  bytes wrong = sync_payload();
  // Index 20 lies in the 0x55 filler, so the length and the leading four bytes stay right. Both
  // cases also carry a checksum that matches their own payload, which leaves the payload or its
  // length as the only ground for refusal.
  wrong[20] = 0x54;
  bytes short_payload = sync_payload();
  short_payload.pop_back();
  struct bad_case {
    const char* name;
    bytes payload;
    uint32_t checksum;
    uint8_t reason;
    const char* outcome;
  } cases[] = {
      {"payload", wrong, rom_checksum(wrong), 0x05, "bad_sync_payload"},
      {"length", short_payload, rom_checksum(short_payload), 0x05, "bad_length"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.send(cmd::SYNC, c.payload, c.checksum));
    const std::vector<answer> answers = client.receive_all();
    // A refused SYNC gets one answer, not the eight of an accepted one.
    ASSERT_EQ(answers.size(), 1u);
    expect_refused(answers[0], cmd::SYNC, c.reason);
  }
  const std::vector<romsim_request> requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each case sent exactly one request, so the log has them in the order of the table.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(requests[i].outcome, cases[i].outcome);
}

// The ROM checks the checksum field of the two data commands only; anything goes elsewhere.
TEST_F(RomsimTest, ChecksumFieldMattersOnDataCommandsOnly) {
  start();
  struct any_checksum {
    uint8_t command;
    bytes payload;
    unsigned answers;
  } accepted[] = {
      {cmd::SYNC, sync_payload(), 8},
      {cmd::FLASH_DOWNLOAD_BEGIN, le_words({0x1000, 1, 1024, 0x8000}), 1},
      {cmd::SET_FLASH_PARAMS, le_words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF}), 1},
      {cmd::RAM_DOWNLOAD_BEGIN, le_words({8, 1, 0x1800, 0x3FFE8000}), 1},
      {cmd::READ_REG, le_words({0x40001000}), 1},
      {cmd::WRITE_REG, le_words({0x60000240, 0, 0xFFFFFFFF, 0}), 1},
      {cmd::RAM_DOWNLOAD_FINISH, le_words({1, 0}), 1},
  };
  // The list runs twice on one simulator. That works because RAM_DOWNLOAD_FINISH at its end has 1
  // as its first word, which keeps the bootloader answering; with 0 there the second round would
  // get no ordinary answers.
  for (const uint32_t checksum : {0u, 0xFFFFFFFFu}) {
    for (const any_checksum& c : accepted) {
      SCOPED_TRACE(testing::Message() << "command " << int(c.command) << ", checksum " << checksum);
      ASSERT_TRUE(client.send(c.command, c.payload, checksum));
      // Waiting for quiet takes in all eight SYNC answers, so none is left over to be read as the
      // answer to the next command.
      const std::vector<answer> answers = client.receive_all(0.15);
      ASSERT_EQ(answers.size(), c.answers);
      EXPECT_EQ(answers[0].command, c.command);
      EXPECT_EQ(answers[0].body, (bytes{0, 0}));
    }
  }
  // The data commands still refuse a checksum that does not match their data.
  expect_ok(flash_begin(0x1000, 0, 1), cmd::FLASH_DOWNLOAD_BEGIN);
  // The explicit 0 goes out as the checksum field unchanged; flash_block() would have worked out
  // the matching one.
  expect_refused(exchange(cmd::FLASH_DOWNLOAD_DATA, data_payload(0, bytes(1024, 1)), 0), cmd::FLASH_DOWNLOAD_DATA,
                 0x07);
  expect_ok(exchange(cmd::RAM_DOWNLOAD_BEGIN, le_words({4, 1, 0x1800, 0x3FFE8000}), 0), cmd::RAM_DOWNLOAD_BEGIN);
  expect_refused(exchange(cmd::RAM_DOWNLOAD_DATA, data_payload(0, {1, 2, 3, 4}), 0), cmd::RAM_DOWNLOAD_DATA, 0x07);
}

TEST_F(RomsimTest, TextAndBrokenFramesAreIgnored) {
  start();
  ASSERT_TRUE(client.write_raw({'h', 'e', 'l', 'l', 'o', '\r', '\n'}));
  // The text in front must not spoil the frame behind it: the request starts at its own marker,
  // whatever came before.
  sync();
  // Text between frames, a frame too short to be a request, one with a bad escape, and an
  // answer-direction frame: none of them is answered.
  ASSERT_TRUE(client.write_raw({'x',  'y',  0xC0, 0x00, 0x08, 0xC0, 0xC0, 0x00, 0xDB, 0x01, 0xC0,
                                0xC0, 0x01, 0x08, 0,    0,    0,    0,    0,    0,    0xC0}));
  expect_no_answer();
  sync();

  int text = 0;
  std::vector<std::string> ignored;
  for (const romsim_event& e : sim.events()) {
    if (e.event == "text") text += static_cast<int>(e.number("size"));
    if (e.event == "frame_ignored") ignored.push_back(e.text("reason"));
  }
  // Seven bytes of "hello\r\n" and two of "xy" make 9. The sizes are added up because the text
  // comes in separate pieces.
  EXPECT_EQ(text, 9);
  // The last frame holds exactly eight bytes, a full header, so its direction byte 0x01 is what
  // rules it out and not its size.
  EXPECT_EQ(ignored, (std::vector<std::string>{"short", "bad_escape", "direction"}));
  // Only the two SYNCs count as requests; the ignored frames appear in the log as events of their
  // own kind.
  EXPECT_EQ(sim.requests().size(), 2u);
}

TEST_F(RomsimTest, PortCanBeClosedAndReopened) {
  start();
  sync();
  // With the client closed, no host holds the terminal through it. The simulator has to live
  // through that and answer the next one to open the port, also at another speed.
  client.close();
  ASSERT_TRUE(client.open(sim.pty()));
  sync();
  client.close();
  ASSERT_TRUE(client.open(sim.pty(), B460800));
  sync();
}

TEST_F(RomsimTest, ValueFieldBytesAreEscaped) {
  // In little-endian order the value is C0 00 DB C0, which holds both bytes that SLIP must escape.
  // On the line it becomes DB DC 00 DB DD DB DC; a bare C0 would end the frame in the middle of
  // the header.
  start({"--ok-value", "0xC0DB00C0"});
  const bytes payload = le_words({0, 0, 0, 0, 0, 0});
  const answer a = exchange(cmd::SET_FLASH_PARAMS, payload);
  expect_ok(a, cmd::SET_FLASH_PARAMS, 0xC0DB00C0);
  EXPECT_FALSE(a.bad_escape);
}

// Asked to erase e sectors from sector f, the ROM erases e + min(e, 16 - f % 16), within the chip.
TEST_F(RomsimTest, FlashBeginErasesWithTheRomQuirk) {
  // The chip starts with a pattern because one filled with 0xFF would look the same before and
  // after an erase.
  start({"--flash-init", "pattern:7"});
  // The first two fields are sent, the last two are the range that must come out erased. For
  // 0x8000 at 0x0C8000, e is 8 and f is 200; 200 % 16 = 8 leaves 8 sectors in the block, so 8 +
  // min(8, 8) = 16 sectors go.
  struct erase_case {
    uint32_t erase_size;
    uint32_t offset;
    uint32_t first_sector;
    uint32_t sectors;
  } cases[] = {
      {0x1000, 0x000000, 0, 2},      // e=1 at a block start: twice
      {0x1000, 0x00F000, 15, 2},     // e=1 at the last sector of a block
      {0x4000, 0x01F000, 31, 5},     // e=4, one sector left in the block
      {0x2000, 0x021000, 33, 4},     // e=2, 15 left
      {0x10000, 0x040000, 64, 32},   // a whole block asked: two erased
      {0x11000, 0x080000, 128, 33},  // e=17: 17 + 16
      {0x8000, 0x0C8000, 200, 16},   // e=8 from the middle of a block
      {0x1001, 0x12C000, 300, 4},    // a size not a multiple of 4096 rounds up: e=2
      {0, 0x190000, 400, 0},         // nothing asked, nothing erased
      {0x1000, 0x1F4123, 500, 2},    // an offset inside a sector erases from that sector
      {0x2000, 0x3FE000, 1022, 2},   // e=2 would give 4: clipped at the end of the chip
  };
  std::vector<uint8_t> before = sim.flash();
  ASSERT_EQ(before.size(), 4u << 20);
  for (const erase_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "erase " << std::hex << c.erase_size << " at " << c.offset);
    expect_ok(flash_begin(c.erase_size, c.offset), cmd::FLASH_DOWNLOAD_BEGIN);
    const std::vector<uint8_t> after = sim.flash();
    ASSERT_EQ(after.size(), before.size());
    const size_t from = size_t{c.first_sector} * SECTOR_SIZE;
    const size_t to = from + size_t{c.sectors} * SECTOR_SIZE;
    // Mismatches are counted and checked once, so a wrong erase gives one failure per case instead
    // of one for each of up to four million bytes.
    size_t wrong = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      const uint8_t expected = i >= from && i < to ? 0xFF : before[i];
      if (after[i] != expected) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    // An erase event is expected for every accepted begin, even the one that asks for nothing,
    // whose size is 0. The offset is logged rounded down to its sector (0x1F4123 gives 0x1F4000),
    // while "requested" keeps the size as sent, such as 0x1001.
    const romsim_event erase = sim.events("erase").back();
    EXPECT_EQ(erase.number("offset"), from);
    EXPECT_EQ(erase.number("size"), to - from);
    EXPECT_EQ(erase.number("requested"), c.erase_size);
    // The cases build on each other: the third erases sectors 31 to 35 and the fourth 33 to 36, so
    // each must be compared with the state the one before it left.
    before = after;
  }
}

TEST_F(RomsimTest, FlashBeginOutsideTheChipIsRefused) {
  start({"--flash-size", "1M"});
  // The chip ends at 0x100000 and the two sectors asked for would reach 0x101000. Only the extra
  // sectors of the ROM's quirk are clipped at the end; the ones asked for must fit.
  expect_refused(flash_begin(0x2000, 0xFF000), cmd::FLASH_DOWNLOAD_BEGIN, 0x08);
  // Even with nothing to erase, the offset itself must not lie past the end.
  expect_refused(flash_begin(0, 0x100001), cmd::FLASH_DOWNLOAD_BEGIN, 0x08);
  // A block after a refused begin has no download to go into.
  expect_refused(flash_block(0, every_byte_block()), cmd::FLASH_DOWNLOAD_DATA, 0x06);
  // Counted from its sector, 0xFF000, the one sector asked for still fits. The offset leaves 1 KiB
  // of chip, so block 0 ends exactly at 0x100000 and block 1 has nowhere to go.
  expect_ok(flash_begin(0x1000, 0xFFC00), cmd::FLASH_DOWNLOAD_BEGIN);
  expect_ok(flash_block(0, every_byte_block()), cmd::FLASH_DOWNLOAD_DATA);
  expect_refused(flash_block(1, every_byte_block()), cmd::FLASH_DOWNLOAD_DATA, 0x08);
}

TEST_F(RomsimTest, FlashDataIsCheckedBeforeItIsProgrammed) {
  start({"--flash-init", "pattern:3"});
  const bytes data = every_byte_block();
  expect_refused(flash_block(0, data), cmd::FLASH_DOWNLOAD_DATA, 0x06);  // nothing begun yet
  expect_ok(flash_begin(0x2000, 0x10000, 2), cmd::FLASH_DOWNLOAD_BEGIN);
  // Taken after the erase and before the first bad block, this is the state that each refusal
  // below must leave untouched.
  const std::vector<uint8_t> erased = sim.flash();

  bytes short_data(data.begin(), data.end() - 1);
  // Each case spoils one thing and keeps the rest right, so the reason points at one check. A good
  // block is 16 header bytes and 1024 of data, 1040 in all. The checksum covers the data alone:
  // taking in the header changes it, since the length word 1024 adds a 0x04 byte.
  struct bad_block {
    const char* name;
    bytes payload;
    uint16_t length;
    uint32_t checksum;
    uint8_t reason;
    const char* outcome;
  } cases[] = {
      {"checksum", data_payload(0, data), 1040, rom_checksum(data) ^ 1, 0x07, "bad_checksum"},
      {"checksum over the header", data_payload(0, data), 1040, rom_checksum(data_payload(0, data)),
       0x07, "bad_checksum"},
      {"sequence", data_payload(1, data), 1040, rom_checksum(data), 0x06, "bad_sequence"},
      {"short block", data_payload(0, short_data), 1039, rom_checksum(short_data), 0x05,
       "bad_data_length"},
      {"length word", le_words({1000, 0, 0, 0}) + data, 1040, rom_checksum(data), 0x05,
       "bad_data_length"},
      {"length field", data_payload(0, data), 1041, rom_checksum(data), 0x05, "bad_length"},
      {"no header", bytes{1, 2, 3}, 3, 0, 0x05, "bad_length"},
  };
  for (const bad_block& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.send_with_length(cmd::FLASH_DOWNLOAD_DATA, c.length, c.payload, c.checksum));
    expect_refused(expect_answer(), cmd::FLASH_DOWNLOAD_DATA, c.reason);
    // Several checks share reason 0x05 on the line; only the logged outcome tells a wrong length
    // field from a data length that does not fit.
    EXPECT_EQ(sim.requests().back().outcome, c.outcome);
  }
  EXPECT_EQ(sim.flash(), erased);

  // The refusals left the download where it was: block 0 and then block 1 are taken.
  expect_ok(flash_block(0, data), cmd::FLASH_DOWNLOAD_DATA);
  // The other salt makes this block differ from block 0, so blocks swapped or written twice to one
  // place would show. It belongs 1024 bytes further on, at 0x10400.
  expect_ok(flash_block(1, every_byte_block(1)), cmd::FLASH_DOWNLOAD_DATA);
  const std::vector<uint8_t> flash = sim.flash();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x10000));
  const bytes second = every_byte_block(1);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), flash.begin() + 0x10400));
}

TEST_F(RomsimTest, ProgrammingClearsBitsOnlyLikeNorFlash) {
  start({"--flash-init", "pattern:11"});
  const std::vector<uint8_t> before = sim.flash();
  // A begin that erases nothing, then two writes over the same 1 KiB at an odd offset.
  const uint32_t offset = 0x20123;
  expect_ok(flash_begin(0, offset, 1), cmd::FLASH_DOWNLOAD_BEGIN);
  const bytes first = every_byte_block(5);
  expect_ok(flash_block(0, first), cmd::FLASH_DOWNLOAD_DATA);
  // The new begin sets the sequence back, so block 0 is taken again and lands on the bytes already
  // written.
  expect_ok(flash_begin(0, offset, 1), cmd::FLASH_DOWNLOAD_BEGIN);
  const bytes second = every_byte_block(77);
  expect_ok(flash_block(0, second), cmd::FLASH_DOWNLOAD_DATA);

  const std::vector<uint8_t> after = sim.flash();
  for (size_t i = 0; i < after.size(); ++i) {
    const bool inside = i >= offset && i < offset + 1024;
    // A write can turn 1 into 0 but not back, so the result is the AND of the old byte and both
    // writes. At offset + 1 the two blocks hold 0x0C and 0x54, which leaves at most 0x04 of the
    // pattern's bits.
    const uint8_t expected =
        inside ? static_cast<uint8_t>(before[i] & first[i - offset] & second[i - offset])
               : before[i];
    // Stopping at the first wrong byte keeps a shifted or missing write from printing a failure
    // for each byte of the chip.
    ASSERT_EQ(after[i], expected) << "at " << i;
  }
}

TEST_F(RomsimTest, RefusalValueOption) {
  start({"--refusal-value", "0x55AA"});
  expect_ok(flash_begin(0x1000, 0), cmd::FLASH_DOWNLOAD_BEGIN);
  const bytes data = every_byte_block();
  expect_refused(exchange(cmd::FLASH_DOWNLOAD_DATA, data_payload(0, data), 0), cmd::FLASH_DOWNLOAD_DATA, 0x07,
                 0x55AA);
  // The option changes refused answers only: this one must still carry the usual value 1, which
  // expect_ok() checks by default.
  expect_ok(flash_block(0, data), cmd::FLASH_DOWNLOAD_DATA);
}

TEST_F(RomsimTest, FinishStartsTheApplicationUntilTheNextSync) {
  start({"--boot-text"});
  // The boot text printed at start waits in the terminal for whoever opens it.
  std::string start_text;
  // Reading until quiet also empties the line, so the boot text cannot be found again in the
  // second search, after the finish.
  for (uint8_t b : client.read_raw()) start_text.push_back(static_cast<char>(b));
  EXPECT_NE(start_text.find("waiting for host"), std::string::npos) << start_text;

  sync();
  expect_ok(flash_begin(0x1000, 0), cmd::FLASH_DOWNLOAD_BEGIN);
  const answer finish = exchange(cmd::FLASH_DOWNLOAD_FINISH, le_words({1}), 0x12345678);  // checksum unset
  expect_ok(finish, cmd::FLASH_DOWNLOAD_FINISH);
  std::string boot_text;
  // The same words must come a second time, now as a result of the finish command.
  for (uint8_t b : client.read_raw()) boot_text.push_back(static_cast<char>(b));
  EXPECT_NE(boot_text.find("waiting for host"), std::string::npos) << boot_text;

  // The application does not speak the protocol.
  ASSERT_TRUE(client.send(cmd::FLASH_DOWNLOAD_BEGIN, le_words({0x1000, 0, 1024, 0})));
  expect_no_answer();
  // A SYNC stands for the reset into the bootloader; the old download is gone.
  sync();
  expect_refused(flash_block(0, every_byte_block()), cmd::FLASH_DOWNLOAD_DATA, 0x06);

  const std::vector<romsim_event> finishes = sim.events("finish");
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].number("word"), 1u);
  EXPECT_EQ(finishes[0].number("reboot"), 0u);
  const std::vector<romsim_request> requests = sim.requests();
  // The six are SYNC, begin, finish, the unanswered begin, SYNC and the refused block, which puts
  // the ignored one at index 3.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[3].outcome, "ignored");
  // This comes after the count of six, as it adds a request. The command takes one word, and two
  // make its length wrong.
  expect_refused(exchange(cmd::FLASH_DOWNLOAD_FINISH, le_words({0, 0})), cmd::FLASH_DOWNLOAD_FINISH, 0x05);
}

TEST_F(RomsimTest, SetFlashParamsIsRecorded) {
  start();
  // The second, fourth and sixth words are looked up by name below. They differ from each other,
  // so a mix-up of fields would show.
  const bytes params = le_words({0, 0x800000, 0x10000, 0x4000, 0x100, 0xFFFF});
  expect_ok(exchange(cmd::SET_FLASH_PARAMS, params), cmd::SET_FLASH_PARAMS);
  const std::vector<romsim_event> recorded = sim.events("flash_params");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].number("total_size"), 0x800000u);
  EXPECT_EQ(recorded[0].number("sector_size"), 0x4000u);
  EXPECT_EQ(recorded[0].number("status_mask"), 0xFFFFu);
}

TEST_F(RomsimTest, RamDownloadChecksAndStays) {
  start();
  // No checksum is given, so send() covers the whole payload, header included, which does not
  // match the data alone. The expected reason is still 0x06: a download that was never begun is
  // reported ahead of a wrong checksum.
  expect_refused(exchange(cmd::RAM_DOWNLOAD_DATA, data_payload(0, {1, 2, 3, 4})), cmd::RAM_DOWNLOAD_DATA, 0x06);
  // The words are a size, a block count, the block size and the address. The two good blocks below
  // bring 6152 bytes, so neither the 13 nor the 512 is held against them.
  expect_ok(exchange(cmd::RAM_DOWNLOAD_BEGIN, le_words({13, 512, 6144, 0x40100000})), cmd::RAM_DOWNLOAD_BEGIN);
  const bytes block(6144, 0xA5);
  const bytes tail = {1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF};
  // As with flash blocks, each case breaks one rule: 6148 bytes are a multiple of 4 but larger
  // than the 6144 of a block, and both odd sizes come with a matching checksum.
  struct ram_case {
    const char* name;
    bytes payload;
    uint32_t checksum;
    uint8_t reason;
  } bad[] = {
      {"not a multiple of 4", data_payload(0, {1, 2, 3, 4, 5}), rom_checksum(bytes{1, 2, 3, 4, 5}),
       0x05},
      {"larger than a block", data_payload(0, bytes(6148, 0)), rom_checksum(bytes(6148, 0)), 0x05},
      {"sequence", data_payload(1, block), rom_checksum(block), 0x06},
      {"checksum", data_payload(0, block), rom_checksum(block) ^ 0x80, 0x07},
  };
  for (const ram_case& c : bad) {
    SCOPED_TRACE(c.name);
    expect_refused(exchange(cmd::RAM_DOWNLOAD_DATA, c.payload, c.checksum), cmd::RAM_DOWNLOAD_DATA, c.reason);
  }
  // Sequence 0 is still the one expected, since the refused blocks did not move the download on.
  expect_ok(exchange(cmd::RAM_DOWNLOAD_DATA, data_payload(0, block), rom_checksum(block)), cmd::RAM_DOWNLOAD_DATA);
  expect_ok(exchange(cmd::RAM_DOWNLOAD_DATA, data_payload(1, tail), rom_checksum(tail)), cmd::RAM_DOWNLOAD_DATA);
  // Stay flag 1: the bootloader answers and goes on.
  expect_ok(exchange(cmd::RAM_DOWNLOAD_FINISH, le_words({1, 0}), 0), cmd::RAM_DOWNLOAD_FINISH);
  expect_ok(flash_begin(0, 0), cmd::FLASH_DOWNLOAD_BEGIN);

  const std::vector<romsim_event> writes = sim.events("ram_write");
  // Only accepted blocks are written, so the four refusals leave no event. The second address is
  // 0x40100000 plus the 6144 (0x1800) bytes of the first block.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].number("address"), 0x40100000u);
  EXPECT_EQ(writes[0].number("size"), 6144u);
  EXPECT_EQ(writes[1].number("address"), 0x40101800u);
  EXPECT_EQ(writes[1].number("size"), 8u);
  EXPECT_EQ(writes[1].number("stored"), 1u);
}

TEST_F(RomsimTest, RamFinishIntoTheEraseRoutineIsAnsweredThenErasesEverything) {
  start({"--flash-init", "pattern:5", "--flash-size", "256K"});
  sync();
  // What the host sends for a whole-chip erase.
  expect_ok(flash_begin(0, 0, 512), cmd::FLASH_DOWNLOAD_BEGIN);
  // No data block follows: the size is 0 and the address jumped to next is the ROM's own erase
  // routine, so nothing has to be loaded.
  expect_ok(exchange(cmd::RAM_DOWNLOAD_BEGIN, le_words({0, 512, 6144, 0x40100000})), cmd::RAM_DOWNLOAD_BEGIN);
  // A first word of 0 leaves the bootloader for the address in the second word. The answer must
  // arrive before that, because nothing is answered afterwards.
  expect_ok(exchange(cmd::RAM_DOWNLOAD_FINISH, le_words({0, CHIP_ERASE_ENTRY}), 0), cmd::RAM_DOWNLOAD_FINISH);
  expect_no_answer();
  EXPECT_EQ(sim.flash(), std::vector<uint8_t>(256 * 1024, 0xFF));
  ASSERT_EQ(sim.events("chip_erase").size(), 1u);
  EXPECT_EQ(sim.events("chip_erase")[0].number("size"), 256u * 1024);
  // Index 3 is the finish, after SYNC and the two begins.
  EXPECT_EQ(sim.requests()[3].outcome, "ok");
  EXPECT_TRUE(sim.events("program_not_run").empty()) << "the erase routine is the ROM's own";

  // The chip is out of the bootloader until the next SYNC.
  ASSERT_TRUE(client.send(cmd::FLASH_DOWNLOAD_BEGIN, le_words({0, 0, 1024, 0})));
  expect_no_answer();
  sync();
  expect_ok(flash_begin(0, 0), cmd::FLASH_DOWNLOAD_BEGIN);
}

// While the chip erases it reads nothing: the SYNCs a host sends meanwhile (on a pty, where a
// SYNC stands for the reset a board's lines would give) wait, and are answered, eight times each,
// once the erase is done.
TEST_F(RomsimTest, SyncsSentDuringTheChipEraseAreAnsweredLateEightTimesEach) {
  start({"--flash-size", "256K", "--erase-ms-per-sector", "10"});  // 64 sectors: 0.64 s
  sync();
  expect_ok(flash_begin(0, 0, 512), cmd::FLASH_DOWNLOAD_BEGIN);
  expect_ok(exchange(cmd::RAM_DOWNLOAD_BEGIN, le_words({0, 512, 6144, 0x40100000})), cmd::RAM_DOWNLOAD_BEGIN);
  expect_ok(exchange(cmd::RAM_DOWNLOAD_FINISH, le_words({0, CHIP_ERASE_ENTRY}), 0), cmd::RAM_DOWNLOAD_FINISH);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
  EXPECT_TRUE(client.receive_all(0.3).empty()) << "nothing while the chip erases";
  const std::vector<answer> late = client.receive_all(1.0);
  ASSERT_EQ(late.size(), 24u);
  for (const answer& a : late) {
    EXPECT_EQ(a.command, cmd::SYNC);
    EXPECT_EQ(a.value, SYNC_VALUE);
  }
  const std::vector<romsim_event> done = sim.events("busy_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].number("waited"), 3u * 46);
  expect_ok(flash_begin(0, 0), cmd::FLASH_DOWNLOAD_BEGIN);
}

// A program of someone else's: answered, kept as loaded, and handed to the emulated chip as it
// was loaded (these bytes are no program, so the chip crashes); the loader is gone all the same.
TEST_F(RomsimTest, RamFinishThatJumpsIsAnsweredAndAForeignProgramIsHandedOver) {
  start({"--flash-init", "pattern:5", "--flash-size", "64K"});
  const std::vector<uint8_t> before = sim.flash();
  const bytes code(0x2000, 0x5A);
  const bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  expect_ok(exchange(cmd::RAM_DOWNLOAD_BEGIN, le_words({0x2000, 2, 0x1800, 0x4010C000})), cmd::RAM_DOWNLOAD_BEGIN);
  // The code is 0x2000 bytes and a block holds at most 0x1800, so it goes as 0x1800 and then
  // 0x800.
  expect_ok(exchange(cmd::RAM_DOWNLOAD_DATA, data_payload(0, bytes(code.begin(), code.begin() + 0x1800)),
                     rom_checksum(bytes(code.begin(), code.begin() + 0x1800))),
            cmd::RAM_DOWNLOAD_DATA);
  expect_ok(exchange(cmd::RAM_DOWNLOAD_DATA, data_payload(1, bytes(0x800, 0x5A)), rom_checksum(bytes(0x800, 0x5A))),
            cmd::RAM_DOWNLOAD_DATA);
  // A second begin opens a new download, counted from sequence 0 again, and must keep what the
  // first one loaded: both segments are handed over later.
  expect_ok(exchange(cmd::RAM_DOWNLOAD_BEGIN, le_words({8, 1, 0x1800, 0x3FFE8000})), cmd::RAM_DOWNLOAD_BEGIN);
  expect_ok(exchange(cmd::RAM_DOWNLOAD_DATA, data_payload(0, data), rom_checksum(data)), cmd::RAM_DOWNLOAD_DATA);
  expect_ok(exchange(cmd::RAM_DOWNLOAD_FINISH, le_words({0, 0x4010C010}), 0), cmd::RAM_DOWNLOAD_FINISH);

  EXPECT_EQ(sim.flash(), before);
  ASSERT_EQ(sim.events("jump").size(), 1u);
  EXPECT_EQ(sim.events("jump")[0].number("entry"), 0x4010C010u);
  const std::vector<romsim_event> writes = sim.events("ram_write");
  ASSERT_EQ(writes.size(), 3u);
  for (const romsim_event& w : writes) EXPECT_EQ(w.number("stored"), 1u) << "upper IRAM and DRAM are RAM";
  // The answer comes first; the emulated chip starts a moment later.
  std::vector<romsim_event> started;
  // The log is read again every 10 ms, for about 3 s at most, and the loop ends as soon as the
  // event appears. The assignment in the condition keeps the last result for the checks below.
  for (int i = 0; i < 300 && (started = sim.events("program_start")).empty(); ++i) usleep(10000);
  ASSERT_EQ(started.size(), 1u) << sim.stderr_text();
  EXPECT_EQ(started[0].number("entry"), 0x4010C010u);
  EXPECT_EQ(started[0].number("segments"), 2u);
  // The 0x2000 bytes of code and 8 bytes of data, taken together over both segments.
  EXPECT_EQ(started[0].number("size"), 0x2008u);

  // Nothing answers until the host resets the chip into its loader.
  ASSERT_TRUE(client.send(cmd::READ_REG, le_words({0x40001000}), 0));
  expect_no_answer();
  sync();
  expect_ok(exchange(cmd::READ_REG, le_words({0x40001000}), 0), cmd::READ_REG, 0xFFF0C101);
}

TEST_F(RomsimTest, UnknownCommandsAreRefused) {
  start();
  // Five bytes make one little-endian word, 0x04030201, with a single byte left over, which the
  // log keeps apart as the tail. The refusal still names the unknown command it answers.
  expect_refused(exchange(0x0E, {1, 2, 3, 4, 5}), 0x0E, 0x05);
  const romsim_request r = sim.requests().back();
  EXPECT_EQ(r.name, "unknown");
  EXPECT_EQ(r.words, (std::vector<uint32_t>{0x04030201}));
  EXPECT_EQ(r.tail, (std::vector<uint8_t>{5}));
  EXPECT_EQ(r.outcome, "unknown_command");
}

TEST_F(RomsimTest, LogShortensLongPayloads) {
  start();
  expect_ok(flash_begin(0x1000, 0x3000, 1), cmd::FLASH_DOWNLOAD_BEGIN);
  const bytes data = every_byte_block(9);
  expect_ok(flash_block(0, data), cmd::FLASH_DOWNLOAD_DATA);
  const std::vector<romsim_request> requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].words, (std::vector<uint32_t>{0x1000, 1, 1024, 0x3000}));
  // A request without a data block is marked with -1, which keeps it apart from a block of length
  // 0.
  EXPECT_EQ(requests[0].data_len, -1);
  EXPECT_EQ(requests[0].checksum, rom_checksum(le_words({0x1000, 1, 1024, 0x3000})));
  EXPECT_EQ(requests[1].length, 1040u);
  // For a data block the checksum covers the 1024 bytes only, whereas the begin's, two lines up in
  // the checks, covers its whole payload.
  EXPECT_EQ(requests[1].checksum, rom_checksum(data));
  EXPECT_EQ(requests[1].words, (std::vector<uint32_t>{1024, 0, 0, 0}));
  EXPECT_EQ(requests[1].data_len, 1024);
  // Only the four header words are logged as they are; the length and this hash stand in for the
  // data, enough to tell whether the right bytes arrived.
  EXPECT_EQ(requests[1].data_fnv1a, romsim_fnv1a(data.data(), data.size()));
  EXPECT_GT(requests[1].time, requests[0].time);
  EXPECT_TRUE(requests[1].fault.empty());
  // Each request's line comes before the events it caused.
  const std::string text = read_file(sim.log_path());
  EXPECT_LT(text.find("\"name\":\"FLASH_DOWNLOAD_BEGIN\""), text.find("\"event\":\"erase\""));
}

// With --log-frames every frame is logged with its bytes on the line, escapes and markers
// included and text outside frames not, against the monotonic clock the log names.
TEST_F(RomsimTest, LoggedFramesCountTheirLineBytesOnTheMonotonicClock) {
  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  start({"--log-frames", "--ok-value", "0xC0DB00C0"});
  timespec after{};
  clock_gettime(CLOCK_MONOTONIC, &after);
  // SET_FLASH_PARAMS whose first two words are 0xC0 and 0xDB: 8 header bytes, 24 payload bytes
  // of which two are escaped, two markers; its answer's value escapes three of its four bytes.
  bytes request = {'x', 'y', 0xC0, 0x00, cmd::SET_FLASH_PARAMS, 24, 0, 0, 0, 0, 0, 0xDB, 0xDC, 0, 0, 0, 0xDB, 0xDD};
  request.insert(request.end(), 19, 0);
  request.push_back(0xC0);
  ASSERT_TRUE(client.write_raw(request));
  expect_ok(expect_answer(), cmd::SET_FLASH_PARAMS, 0xC0DB00C0);
  sync();

  const std::vector<romsim_event> clock = sim.events("clock");
  ASSERT_EQ(clock.size(), 1u);
  const auto us = [](const timespec& t) { return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000; };
  EXPECT_GE(clock[0].number("monotonic_us"), us(before));
  EXPECT_LE(clock[0].number("monotonic_us"), us(after));
  const std::vector<std::string> expected = {"chip 11 36", "host 11 15", "chip 8 46", "host 8 12", "host 8 12",
                                             "host 8 12",  "host 8 12",  "host 8 12", "host 8 12", "host 8 12",
                                             "host 8 12"};
  // A frame to the host is logged once its last byte has crossed, which may be just after the
  // client has read it.
  for (int i = 0; i < 400 && sim.events("frame").size() < expected.size(); ++i) usleep(5000);
  std::vector<std::string> frames;
  for (const romsim_event& e : sim.events("frame")) {
    frames.push_back(e.text("to") + " " + std::to_string(e.number("command")) + " " + std::to_string(e.number("bytes")));
  }
  EXPECT_EQ(frames, expected);
  // A request's frame comes before the request's own line.
  EXPECT_LE(sim.events("frame")[0].time, sim.requests()[0].time);
}

TEST_F(RomsimTest, FlashFileIsLoadedAndKept) {
  const std::string path = sim.file("mine.bin");
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Eight bytes are far less than the chip holds; the rest must read as erased flash, 0xFF.
  fputs("firmware", file);
  fclose(file);
  start({"--flash-file", path, "--flash-size", "64K"});
  std::vector<uint8_t> flash = sim.flash();
  ASSERT_EQ(flash.size(), 65536u);
  EXPECT_EQ(std::string(flash.begin(), flash.begin() + 8), "firmware");
  EXPECT_EQ(flash[8], 0xFF);
  expect_ok(flash_begin(0, 0, 1), cmd::FLASH_DOWNLOAD_BEGIN);
  // The begin erased nothing, but programming can always clear bits, so a block of zeros comes out
  // right over the old text too.
  expect_ok(flash_block(0, bytes(1024, 0x00)), cmd::FLASH_DOWNLOAD_DATA);
  // The flash must be back in the file before the second simulator loads it.
  EXPECT_EQ(sim.stop(), 0);

  // A second simulator on the same file starts where the first left off.
  romsim_process again;
  // The pattern asked for here must not touch contents loaded from the file, so byte 1024 is
  // expected to be 0xFF still.
  ASSERT_TRUE(
      again.start({"--flash-file", path, "--flash-size", "64K", "--flash-init", "pattern"}));
  flash = again.flash();
  EXPECT_EQ(flash[0], 0x00);
  EXPECT_EQ(flash[1023], 0x00);
  EXPECT_EQ(flash[1024], 0xFF);
  // This simulator is not the fixture's own, so TearDown() does not stop it or check its exit
  // status.
  EXPECT_EQ(again.stop(), 0);

  // A file larger than the chip is not silently cut.
  romsim_process small;
  // The file began with 8 bytes, but the first run saved the whole 64 KiB chip into it, which is
  // too much for 32 KiB. The start must fail and say why.
  EXPECT_FALSE(small.start({"--flash-file", path, "--flash-size", "32K"}));
  EXPECT_NE(small.error().find("more than the flash size"), std::string::npos) << small.error();
}

}  // namespace
