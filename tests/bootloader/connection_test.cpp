// Link settings, synchronisation (3 resets of 3 attempts, eight answers to one SYNC), closing
// and the reset into the application.
#include <algorithm>

#include "bootloader/rom/exchange.h"
#include "bootloader/rom/rom.h"
#include "tests/bootloader/fixture.h"

namespace {

using bytes = std::vector<uint8_t>;
using Connection = BootloaderTest;

// Checks how the bootloader module opens, keeps and closes its connection, using a fake port that
// records events and a fake chip named rom. A test gives the chip its behaviour through
// rom.answer, which takes a request and returns the packets to send back; this one returns none.
// It then calls the rom_ functions and compares three records: the log text, the requests the chip
// saw and the line events, in which waits and resets appear in order. Time is simulated, so long
// waits can be checked exactly. Records pile up until they are cleared, so indexes into them
// depend on what ran before.
const auto silent = [](const rom::request&) { return std::vector<bytes>{}; };

// Builds the text at verbosity 2 for a chip that never answers, with no board selected: three
// rounds of one reset line and three attempts, 9 attempts in all. The reset line is printed even
// when no board is there to be reset.
std::string failed_sync_output() {
  std::string expected = "opening bootloader\n";
  for (int reset = 0; reset < 3; ++reset) {
    expected += "resetting board\n";
    for (int attempt = 0; attempt < 3; ++attempt) expected += "trying to connect\n";
  }
  return expected + "warning: espcomm_sync failed\n"
                    "error: no answer from the bootloader on /dev/ttyUSB0 at 115200 baud: check the port and the "
                    "speed, and that the board is in its bootloader; no -cd given, so nothing reset it (methods: none "
                    "lumo zindo nodemcu dtrset usbjtag)\n";
}

TEST_F(Connection, SilentChipGetsNineSyncRequests) {
  rom.answer = silent;
  int result = 1;
  const std::string out = output_at(2, [&] { result = rom_open(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, failed_sync_output());

  ASSERT_EQ(rom.requests().size(), 9u);
  const bytes sync_payload(rom_sync_payload(), rom_sync_payload() + SYNC_PAYLOAD_SIZE);
  for (const auto& r : rom.requests()) {
    EXPECT_EQ(r.command, SYNC);
    // 4 leading bytes and 32 of 0x55. An even number of equal bytes cancels out under XOR, so the
    // checksum 0xDD is 0xEF combined with the first four bytes only.
    EXPECT_EQ(r.length, 36);
    EXPECT_EQ(r.checksum, 0xDDu);
    EXPECT_EQ(r.payload, sync_payload);
  }
  EXPECT_EQ(sync_payload[0], 0x07);
  EXPECT_EQ(sync_payload[3], 0x20);
  EXPECT_EQ(bytes(sync_payload.begin() + 4, sync_payload.end()), bytes(32, 0x55));

  // No board: no line is touched; every attempt sleeps, empties the line, sends, waits.
  std::vector<std::string> expected = {"open /dev/ttyUSB0 115200"};
  for (int i = 0; i < 9; ++i) expected.insert(expected.end(), {"wait 100", "discard", "wait 5"});
  EXPECT_EQ(line_events(), expected);
  // Each attempt costs 100 ms before sending, 5 ms after it and the full 1000 ms read limit: 9 *
  // 1105 = 9945 ms.
  EXPECT_EQ(fake_port::elapsed_ms(), 9u * (100 + 5 + 1000));
  EXPECT_TRUE(fake_port::is_open());

  // Not connected, and no longer synchronising: a missing answer is a warning again.
  rom.clear();
  output_at(1, [&] { rom_open(); });
  EXPECT_EQ(rom.requests().size(), 9u);
  EXPECT_EQ(output_at(1, [&] { rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); }),
            "warning: espcomm_send_command: didn't receive command response\n");
}

TEST_F(Connection, ChipThatAnswersOnceThenFallsSilent) {
  // Lives outside the callback, so it is remembered across requests: the first SYNC gets one
  // answer, the other eight get none.
  bool answered = false;
  rom.answer = [&](const rom::request&) {
    if (answered) return std::vector<bytes>{};
    answered = true;
    return std::vector<bytes>{rom::packet(SYNC, rom::SYNC_VALUE)};
  };
  int result = 1;
  // Trace level is needed here, because a missing answer is logged at trace level while
  // synchronising.
  const std::string out = output_at(4, [&] { result = rom_open(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(rom.requests().size(), 9u);
  EXPECT_EQ(count_lines(out, "\t\tespcomm_send_command: response 0x20120707"), 1u);
  // The first of the seven further reads, then the eight later SYNC requests, go unanswered.
  EXPECT_EQ(count_lines(out, "\t\tespcomm_send_command: didn't receive command response"), 9u);
  EXPECT_EQ(count_lines(out, "warning: espcomm_sync failed"), 1u);
  const auto events = line_events();
  ASSERT_GE(events.size(), 7u);
  // The second "wait 5" belongs to the first further read. When that read fails the attempt ends
  // at once, without trying the other six, and the next attempt starts with its own wait and
  // discard.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.begin() + 7),
            (std::vector<std::string>{"wait 100", "discard", "wait 5", "wait 5", "wait 100", "discard"}));
}

TEST_F(Connection, SynchronisesOncePerRun) {
  const std::string out = output_at(4, [&] { EXPECT_EQ(rom_open(), 1); });
  EXPECT_EQ(rom.requests().size(), 1u);
  // One SYNC request brings eight answers, and all eight are read before the connection counts as
  // made.
  EXPECT_EQ(count_lines(out, "\t\tespcomm_send_command: response 0x20120707"), 8u);
  EXPECT_EQ(count_lines(out, "trying to connect"), 1u);

  // With the records emptied, whatever appears after this point comes from the second rom_open,
  // which must return 1 without touching the port.
  fake_port::clear_events();
  fake_port::clear_written();
  EXPECT_EQ(output_at(4, [&] { EXPECT_EQ(rom_open(), 1); }), "");
  EXPECT_TRUE(fake_port::events().empty());
  EXPECT_TRUE(fake_port::written().empty());

  // Synchronised: a missing answer is a warning again.
  rom.answer = silent;
  EXPECT_EQ(output_at(1, [&] { rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); }),
            "warning: espcomm_send_command: didn't receive command response\n");
}

TEST_F(Connection, SyncNeedsTheSyncValueEightTimes) {
  // Each case breaks the rule at a different read: the first answer has a value one too high, the
  // eighth answer is missing, or the eighth has another value.
  struct {
    const char* name;
    std::vector<bytes> answers;
  } cases[] = {
      {"wrong value", {rom::packet(SYNC, 0x20120708)}},
      {"seven answers", std::vector<bytes>(7, rom::packet(SYNC, rom::SYNC_VALUE))},
      {"eighth differs", [] {
         std::vector<bytes> a(7, rom::packet(SYNC, rom::SYNC_VALUE));
         a.push_back(rom::packet(SYNC, 1));
         return a;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bootloader_reset_state();
    // Without this the requests of the previous case would be counted too, giving 18 instead of 9
    // in the second case.
    rom.clear();
    rom.answer = [&](const rom::request&) { return c.answers; };
    output_at(0, [&] { EXPECT_EQ(rom_open(), 0); });
    EXPECT_EQ(rom.requests().size(), 9u);
  }
}

TEST_F(Connection, ResetsTheSelectedBoardBeforeEachSeries) {
  rom.answer = silent;
  ASSERT_EQ(rom_set_board("nodemcu"), 1);
  output_at(0, [&] { rom_open(); });
  const auto events = line_events();
  const std::vector<std::string> sequence = {"RTS on", "DTR off", "wait 5", "RTS off", "DTR on", "wait 50", "DTR off"};
  ASSERT_GE(events.size(), 1 + sequence.size());
  // Event 0 is the opening of the port, so the reset sequence starts at index 1.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.begin() + 1 + static_cast<long>(sequence.size())),
            sequence);
  // "wait 50" occurs once in the sequence, so it counts the resets: one before each series of
  // three attempts, not one per attempt.
  EXPECT_EQ(std::count(events.begin(), events.end(), "wait 50"), 3);
}

TEST_F(Connection, PortThatCannotBeOpened) {
  fake_port::set_open_fails(true);
  // Verbosity 2 would show "opening bootloader"; the empty output means rom_open gives up before
  // that step and sends no SYNC.
  EXPECT_EQ(output_at(2, [&] { EXPECT_EQ(rom_open(), 0); }), "");
  EXPECT_TRUE(rom.requests().empty());
}

TEST_F(Connection, CloseEndsTheConnection) {
  connect();
  int result = 0;
  EXPECT_EQ(output_at(2, [&] { result = rom_close(); }), "closing bootloader\n");
  EXPECT_EQ(result, 1);
  // The fixture's connect() leaves no events of its own behind, so the close is the only one
  // listed.
  EXPECT_EQ(line_events(), (std::vector<std::string>{"close"}));
  EXPECT_FALSE(fake_port::is_open());

  // Not connected any more: the next open synchronises again on a freshly opened port.
  EXPECT_EQ(rom_open(), 1);
  EXPECT_EQ(rom.requests_of(SYNC).size(), 1u);
  // Index 0 is still the "close" from above; the new opening follows it.
  EXPECT_EQ(line_events().at(1), "open /dev/ttyUSB0 115200");
  EXPECT_EQ(output_at(2, [&] { EXPECT_EQ(rom_close(), 1); }), "closing bootloader\n");
  EXPECT_EQ(rom_close(), 0);  // the port is already closed
}

TEST_F(Connection, LinkSettings) {
  // Speeds are read as decimal, and a leading space and plus sign are accepted. Addresses are read
  // as hexadecimal with or without a prefix in either case, so "2000" becomes 0x2000.
  const std::string out = output_at(3, [&] {
    EXPECT_EQ(rom_set_port("/dev/ttyS3"), 1);
    EXPECT_EQ(rom_set_baudrate("921600"), 1);
    EXPECT_EQ(rom_set_baudrate(" +57600"), 1);
    EXPECT_EQ(rom_set_address("0x1000"), 1);
    EXPECT_EQ(rom_set_address("2000"), 1);
    EXPECT_EQ(rom_set_address("0X3f000"), 1);
  });
  EXPECT_EQ(out,
            "\tsetting port from /dev/ttyUSB0 to /dev/ttyS3\n"
            "\tsetting baudrate from 115200 to 921600\n"
            "\tsetting baudrate from 921600 to 57600\n"
            "\tsetting address from 0x00000000 to 0x00001000\n"
            "\tsetting address from 0x00001000 to 0x00002000\n"
            "\tsetting address from 0x00002000 to 0x0003F000\n");
  EXPECT_EQ(rom_flash_address(), 0x3F000u);
  // The settings take effect when the port is opened, which uses the last values given.
  rom_open();
  EXPECT_EQ(line_events().at(0), "open /dev/ttyS3 57600");
}

// A typo must not become a number: the value is refused whole and the setting stays as it was.
TEST_F(Connection, SpeedsAndAddressesThatAreNotWholeNumbersAreRefused) {
  // 4294967296 is 2^32, one more than 32 bits can hold; it must be refused rather than wrap round
  // to 0. Trailing text is refused too, as in "115200x".
  for (const char* text : {"fast", "0", "-9600", "115200x", "", "4294967296", "57600 baud"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(output_at(3, [&] { EXPECT_EQ(rom_set_baudrate(text), 0); }),
              std::string("error: invalid baud rate: ") + text + "\n");
  }
  // "0x" has a prefix but no digits, and "10000 " fails for its trailing space alone.
  for (const char* text : {"0x1G000", "none", "", "0x", "10000 ", "0x-10"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(output_at(3, [&] { EXPECT_EQ(rom_set_address(text), 0); }),
              std::string("error: invalid flash address: ") + text + "\n");
  }
  // Both settings still have their starting values after all the refusals, here and in the opening
  // below.
  EXPECT_EQ(rom_flash_address(), 0u);
  rom_open();
  EXPECT_EQ(line_events().at(0), "open /dev/ttyUSB0 115200");
}

TEST_F(Connection, UnknownBoardListsTheKnownOnes) {
  // A valid board is selected first, so that the lookup failing below has something to clear.
  // Names are matched with their case: "NodeMCU" is not "nodemcu".
  ASSERT_EQ(rom_set_board("dtrset"), 1);
  int result = 1;
  const std::string out = output_at(3, [&] { result = rom_set_board("NodeMCU"); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out,
            "\tsetting board to NodeMCU\n"
            "error: unknown board: NodeMCU\n"
            "known boards are: none lumo zindo nodemcu dtrset usbjtag \n");
  EXPECT_EQ(output_at(0, [&] { rom_set_board(""); }), "error: unknown board: \nknown boards are: none lumo zindo nodemcu dtrset usbjtag \n");
  // The failed lookup left no board selected: no reset sequence runs.
  rom_open();
  // The first attempt's wait follows the opening directly, with no DTR or RTS event between them.
  EXPECT_EQ(line_events().at(1), "wait 100");
}

TEST_F(Connection, ResetIntoTheApplication) {
  ASSERT_EQ(rom_set_board("nodemcu"), 1);
  fake_port::reset();
  // Resetting the fake port also takes the chip off it, so the chip has to be attached again
  // afterwards.
  rom.attach();
  std::string out = output_at(3, [&] { EXPECT_EQ(rom_reset(), 1); });
  EXPECT_EQ(out, "\tespcomm_reset\n\tespcomm_reset: opening port\n");
  // Without a connection rom_reset opens the port itself. DTR stays off throughout, whereas the
  // sequence into the bootloader turns it on once RTS is released.
  EXPECT_EQ(line_events(),
            (std::vector<std::string>{"open /dev/ttyUSB0 115200", "DTR off", "RTS on", "wait 5", "RTS off"}));
  EXPECT_TRUE(rom.requests().empty());

  // Connected: only the application sequence, on the open port.
  connect();
  out = output_at(3, [&] { EXPECT_EQ(rom_reset(), 1); });
  EXPECT_EQ(out, "\tespcomm_reset\n");
  EXPECT_EQ(line_events(), (std::vector<std::string>{"DTR off", "RTS on", "wait 5", "RTS off"}));
  EXPECT_EQ(rom_open(), 1);  // still connected
  EXPECT_TRUE(rom.requests().empty());

  // The connection has to be forgotten first: while connected, rom_reset uses the open port and
  // would never meet the failing open.
  bootloader_reset_state();
  fake_port::reset();
  fake_port::set_open_fails(true);
  out = output_at(1, [&] { EXPECT_EQ(rom_reset(), 0); });
  EXPECT_EQ(out, "error: espcomm_reset: failed to open port\n");
}

}  // namespace
